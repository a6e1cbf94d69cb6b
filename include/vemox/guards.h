// Scoped holders over the kernel's lock calls, and over a path name copied
// from user memory. Each constructor and destructor makes exactly the call a
// hand-written pair would make, so a guard inlines to the same calls; the
// guard only makes sure every exit gives back what was taken.
//
//   kernel_lock_guard      lock_kernel / unlock_kernel
//   spin_guard             spin_lock / spin_unlock
//   spin_irq_guard         spin_lock_irq / spin_unlock_irq
//   irq_spin_guard         spin_lock_irqsave / spin_unlock_irqrestore (flags kept inside)
//   read_guard, write_guard            read_lock / write_lock and their unlocks
//   write_irq_guard, irq_write_guard   write_lock_irq, write_lock_irqsave
//   sem_guard              down / up
//   user_name              getname / putname
//   with_user_name, syscall_with_user_name: the shape of a call that takes a path name
//
// unlock() and relock() serve the paths that must give the lock up for a
// while (to sleep, or to call what takes it itself); the destructor gives
// back only what is held. Where a sleep primitive is handed the held lock
// and gives it back itself, the calls stay paired by hand, with a comment.
//
// Guards are neither copied nor moved: one guard, one scope. Their
// constructors are [[nodiscard]], so a guard built as a temporary (given
// back at once) is a warning, and in the kernel's build an error.
#pragma once
#include <asm/semaphore.h>
#include <asm/spinlock.h>
#include <vemox/err.h>
#include <vemox/lock_rank.h>
#include <vemox/smp_lock.h>

extern "C" char* getname(const char* filename);
void putname(char* name);

// The big kernel lock. Recursive: a guard inside another holder's scope
// only deepens the holder's count.
class [[nodiscard]] kernel_lock_guard {
public:
    [[nodiscard]] kernel_lock_guard() { relock(); }
    ~kernel_lock_guard() { if (held_) unlock(); }
    kernel_lock_guard(const kernel_lock_guard&) = delete;
    kernel_lock_guard& operator=(const kernel_lock_guard&) = delete;
    void unlock() { unlock_kernel(); held_ = false; }
    void relock() { lock_order_take_kernel(); lock_kernel(); held_ = true; }
private:
    bool held_ = false;
};

// The shape common to the spin and reader-writer lock guards: Ops supplies
// take(lock, state) and give(lock, state), the per-guard state being the
// saved interrupt flags where there are any.
template <class Lock, class Ops, class State = char>
class [[nodiscard]] basic_lock_guard {
public:
    [[nodiscard]] explicit basic_lock_guard(Lock& l) : lock_(l) { relock(); }
    ~basic_lock_guard() { if (held_) unlock(); }
    basic_lock_guard(const basic_lock_guard&) = delete;
    basic_lock_guard& operator=(const basic_lock_guard&) = delete;
    void unlock()
    {
        Ops::give(lock_, state_);
        held_ = false;
        lock_order_drop(&lock_);
    }
    void relock()
    {
        lock_order_take(&lock_);
        Ops::take(lock_, state_);
        held_ = true;
    }
private:
    Lock& lock_;
    State state_ = State();
    bool held_ = false;
};

namespace lock_ops {
struct spin {
    static void take(spinlock_t& l, char&) { spin_lock(&l); }
    static void give(spinlock_t& l, char&) { spin_unlock(&l); }
};
struct spin_irq {
    static void take(spinlock_t& l, char&) { spin_lock_irq(&l); }
    static void give(spinlock_t& l, char&) { spin_unlock_irq(&l); }
};
struct spin_irqsave {
    static void take(spinlock_t& l, unsigned long& flags) { spin_lock_irqsave(&l, flags); }
    static void give(spinlock_t& l, unsigned long& flags) { spin_unlock_irqrestore(&l, flags); }
};
struct read {
    static void take(rwlock_t& l, char&) { read_lock(&l); }
    static void give(rwlock_t& l, char&) { read_unlock(&l); }
};
struct write {
    static void take(rwlock_t& l, char&) { write_lock(&l); }
    static void give(rwlock_t& l, char&) { write_unlock(&l); }
};
struct write_irq {
    static void take(rwlock_t& l, char&) { write_lock_irq(&l); }
    static void give(rwlock_t& l, char&) { write_unlock_irq(&l); }
};
struct write_irqsave {
    static void take(rwlock_t& l, unsigned long& flags) { write_lock_irqsave(&l, flags); }
    static void give(rwlock_t& l, unsigned long& flags) { write_unlock_irqrestore(&l, flags); }
};
}  // namespace lock_ops

using spin_guard = basic_lock_guard<spinlock_t, lock_ops::spin>;
using spin_irq_guard = basic_lock_guard<spinlock_t, lock_ops::spin_irq>;
using irq_spin_guard = basic_lock_guard<spinlock_t, lock_ops::spin_irqsave, unsigned long>;
using read_guard = basic_lock_guard<rwlock_t, lock_ops::read>;
using write_guard = basic_lock_guard<rwlock_t, lock_ops::write>;
using write_irq_guard = basic_lock_guard<rwlock_t, lock_ops::write_irq>;
using irq_write_guard = basic_lock_guard<rwlock_t, lock_ops::write_irqsave, unsigned long>;

// A semaphore held for the scope (down may sleep).
class [[nodiscard]] sem_guard {
public:
    [[nodiscard]] explicit sem_guard(semaphore& s) : sem_(s) { relock(); }
    ~sem_guard() { if (held_) unlock(); }
    sem_guard(const sem_guard&) = delete;
    sem_guard& operator=(const sem_guard&) = delete;
    void unlock() { up(&sem_); held_ = false; }
    void relock() { lock_order_sleep(&sem_); down(&sem_); held_ = true; }
private:
    semaphore& sem_;
    bool held_ = false;
};

// A path name copied from user memory for the scope. error() is the copy's
// negative error number (0 when the name is there); get() is valid only
// when error() is 0.
class [[nodiscard]] user_name {
public:
    [[nodiscard]] explicit user_name(const char* uname) : name_(getname(uname)) {}
    ~user_name() { if (!IS_ERR(name_)) putname(name_); }
    user_name(const user_name&) = delete;
    user_name& operator=(const user_name&) = delete;
    int error() const { return IS_ERR(name_) ? PTR_ERR(name_) : 0; }
    char* get() const { return name_; }
private:
    char* name_;
};

// A path name's worker: the name is copied, the worker runs with it and
// its result is returned, and the name goes back. A name that cannot be
// copied is the result, and the worker does not run.
template <class Worker>
static inline int with_user_name(const char* uname, Worker worker)
{
    user_name name(uname);
    if (int err = name.error())
        return err;
    return worker(name.get());
}

// The shape of most system calls that take a path name: the big kernel
// lock, then the name as above; the name goes back before the lock.
template <class Worker>
static inline int syscall_with_user_name(const char* uname, Worker worker)
{
    kernel_lock_guard k;
    return with_user_name(uname, worker);
}

// One guard, one scope: none can be copied, moved or assigned.
#define VEMOX_SCOPED_ONLY(T)                                                          \
    static_assert(!__is_constructible(T, const T&) && !__is_constructible(T, T&&) && \
                  !__is_assignable(T&, const T&) && !__is_assignable(T&, T&&), #T " must stay in its scope")
VEMOX_SCOPED_ONLY(kernel_lock_guard);
VEMOX_SCOPED_ONLY(spin_guard);
VEMOX_SCOPED_ONLY(spin_irq_guard);
VEMOX_SCOPED_ONLY(irq_spin_guard);
VEMOX_SCOPED_ONLY(read_guard);
VEMOX_SCOPED_ONLY(write_guard);
VEMOX_SCOPED_ONLY(write_irq_guard);
VEMOX_SCOPED_ONLY(irq_write_guard);
VEMOX_SCOPED_ONLY(sem_guard);
VEMOX_SCOPED_ONLY(user_name);
#undef VEMOX_SCOPED_ONLY
