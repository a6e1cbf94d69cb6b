// Access to user memory. Every routine checks its range against the
// current task's address limit and survives a page fault through the
// exception table: a fault at one of its user-memory instructions resumes
// at a fix-up that produces the routine's failure result.
//
// Range rule: n bytes at a are acceptable when a + n, computed with a 33rd
// carry bit, does not exceed the limit.
//
// These may sleep (a user page may have to be read in); never call them
// with a spin lock held or from interrupt context on a real user address.
#pragma once
#include <vemox/types.h>
#include <asm/entry_offsets.h>

// One entry of an exception table: an instruction that may fault on a user
// address and the address to resume at. Tables are sorted by instruction.
struct ex_table_entry {
    unsigned long insn;
    unsigned long fixup;
};
static_assert(sizeof(ex_table_entry) == 8);

// The fix-up of the instruction at addr, or 0.
extern "C" unsigned long search_exception_table(unsigned long addr);
// Bisection over first..last (inclusive); the fix-up or 0.
unsigned long search_one_table(const ex_table_entry* first, const ex_table_entry* last,
                               unsigned long value);
// Sorts a table by instruction address (the linker gathers entries in
// object order, which need not be address order).
void sort_exception_table(ex_table_entry* first, ex_table_entry* end);

constexpr unsigned long USER_DS_LIMIT = 0xC0000000;
constexpr unsigned long KERNEL_DS_LIMIT = 0xFFFFFFFF;

// Acceptable under the range rule for the given limit.
constexpr bool range_ok(unsigned long addr, unsigned long size, unsigned long limit)
{
    unsigned long end = addr + size;
    return end >= addr && end <= limit;
}

#ifdef VEMOX_HOST_TEST
// Host tests link fakes (tests/host/fakes/uaccess.cpp).
unsigned long copy_to_user(void* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
int put_user_u8(u8 v, u8* p);
int access_ok_write(const void* p, unsigned long n);
long strncpy_from_user(char* dst, const char* src, long count);
// The test's memory is all "user" memory: the fake answers the widest limit.
unsigned long current_addr_limit();
template <typename T>
[[nodiscard]] static inline int get_user(T& x, const T* ptr)
{
    return copy_from_user(&x, ptr, sizeof(T)) ? -14 : 0;
}
template <typename T>
[[nodiscard]] static inline int put_user(T x, T* ptr)
{
    return copy_to_user(ptr, &x, sizeof(T)) ? -14 : 0;
}
#else

static inline unsigned long current_addr_limit()
{
    unsigned long block;
    asm("andl %%esp,%0" : "=r"(block) : "0"((unsigned long)TASK_BLOCK_MASK));
    return *reinterpret_cast<volatile unsigned long*>(block + TASK_ADDR_LIMIT);
}
// The address limit of the current task (get_fs/set_fs): code that passes
// kernel buffers through system-call code raises it to KERNEL_DS_LIMIT.
static inline unsigned long get_fs() { return current_addr_limit(); }
static inline void set_fs(unsigned long limit)
{
    unsigned long block;
    asm("andl %%esp,%0" : "=r"(block) : "0"((unsigned long)TASK_BLOCK_MASK));
    *reinterpret_cast<volatile unsigned long*>(block + TASK_ADDR_LIMIT) = limit;
}

extern "C" {
// Bytes not copied: 0 on success, n when the range is refused, the rest
// after a fault. From user: after a fault the rest of the destination is
// zero-filled; a refused range copies and clears nothing.
unsigned long __generic_copy_to_user(void* to, const void* from, unsigned long n);
unsigned long __generic_copy_from_user(void* to, const void* from, unsigned long n);
// Length copied (NUL copied, not counted); count when no NUL came within
// count bytes; -EFAULT when the source is refused or faults.
long strncpy_from_user(char* dst, const char* src, long count);
long __strncpy_from_user(char* dst, const char* src, long count);
// Bytes not cleared.
unsigned long clear_user(void* to, unsigned long n);
unsigned long __clear_user(void* to, unsigned long n);
// Length including the NUL; n + 1 without a NUL in n bytes; 0 on a refused
// address or a fault.
long strnlen_user(const char* s, long n);
// Non-zero when a user write of [addr, addr + n) is acceptable (range rule
// and, on processors without supervisor write protection, the page check).
int __access_ok_write(const void* addr, unsigned long n);
}

static inline unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
    return __generic_copy_to_user(to, from, n);
}
static inline unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
    return __generic_copy_from_user(to, from, n);
}
static inline int access_ok_write(const void* p, unsigned long n) { return __access_ok_write(p, n); }

// One-value reads and writes of 1, 2 or 4 bytes. The routines in
// lib/getuser.S take the address in EAX (and the value in EDX) and return
// the status in EAX (and the value read in EDX): 0 or -EFAULT; a failed
// read yields the value 0. Any other size is a build error.
template <typename T>
[[nodiscard]] static inline int get_user(T& x, const T* ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4,
                  "get_user reads 1, 2 or 4 bytes");
    int err;
    unsigned long val;
    if constexpr (sizeof(T) == 1)
        asm volatile("call __get_user_1" : "=a"(err), "=d"(val) : "0"(ptr) : "memory", "cc");
    else if constexpr (sizeof(T) == 2)
        asm volatile("call __get_user_2" : "=a"(err), "=d"(val) : "0"(ptr) : "memory", "cc");
    else
        asm volatile("call __get_user_4" : "=a"(err), "=d"(val) : "0"(ptr) : "memory", "cc");
    x = (T)val;
    return err;
}

template <typename T>
[[nodiscard]] static inline int put_user(T x, T* ptr)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4,
                  "put_user writes 1, 2 or 4 bytes");
    int err;
    unsigned long val = (unsigned long)x;
    if constexpr (sizeof(T) == 1)
        asm volatile("call __put_user_1" : "=a"(err) : "0"(ptr), "d"(val) : "ecx", "memory", "cc");
    else if constexpr (sizeof(T) == 2)
        asm volatile("call __put_user_2" : "=a"(err) : "0"(ptr), "d"(val) : "ecx", "memory", "cc");
    else
        asm volatile("call __put_user_4" : "=a"(err) : "0"(ptr), "d"(val) : "ecx", "memory", "cc");
    return err;
}

static inline int put_user_u8(u8 v, u8* p) { return put_user(v, p); }

#endif  // VEMOX_HOST_TEST
