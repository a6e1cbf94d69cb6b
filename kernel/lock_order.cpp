// The lock-order checker, built only with the switch VEMOX_LOCK_ORDER_CHECK
// (see <vemox/lock_rank.h>). Each processor keeps the ranked spin locks its
// guards hold, innermost last; a take of a ranked lock while a lock of a
// higher rank is held prints one line naming both, once per pair. The big
// kernel lock is not kept there: its holder's lock depth says whether it is
// held, and it ranks before every spin lock.
#include <vemox/guards.h>
#include <vemox/blkdev.h>
#include <vemox/console.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/lock_rank.h>
#include <vemox/sched.h>
#include <vemox/skbuff.h>
#include <vemox/wait.h>
#include <asm/irq.h>
#include <asm/processor.h>
#include <asm/system.h>
#include "../mm/page_alloc.h"

extern spinlock_t taskslot_lock;
extern spinlock_t i386_bh_lock;

namespace {

struct ranked_lock {
    const void* lock;
    const char* name;
};

const ranked_lock ranks[] = {
#define VEMOX_LOCK_RANK_ENTRY(rank, lock) {&lock, #lock},
    VEMOX_LOCK_RANKS(VEMOX_LOCK_RANK_ENTRY)
#undef VEMOX_LOCK_RANK_ENTRY
};
static_assert(sizeof(ranks) / sizeof(ranks[0]) == static_cast<unsigned>(lock_rank::count));

constexpr int max_held = 8;
struct held_locks {
    int count;
    unsigned char rank[max_held];
};
held_locks held[NR_CPUS];

// Bit t of reported[h]: "t taken while holding h" was printed.
unsigned int reported[static_cast<unsigned>(lock_rank::count)];

int rank_of(const void* lock)
{
    for (unsigned r = 0; r < sizeof(ranks) / sizeof(ranks[0]); r++)
        if (ranks[r].lock == lock)
            return r;
    return -1;
}

// This processor's held set, with interrupts off for the holder's scope
// (an interrupt handler's guards change the same set).
class [[nodiscard]] this_cpu_held {
public:
    this_cpu_held()
    {
        local_irq_save(flags_);
        h = &held[smp_processor_id()];
    }
    ~this_cpu_held() { local_irq_restore(flags_); }
    this_cpu_held(const this_cpu_held&) = delete;
    this_cpu_held& operator=(const this_cpu_held&) = delete;
    // How many takes are recorded (past max_held they are only counted).
    int recorded() const { return h->count < max_held ? h->count : max_held; }
    held_locks* h;

private:
    unsigned long flags_;
};

void report(int held_rank, int taken_rank, const char* taken_name)
{
    if (reported[held_rank] & (1u << taken_rank))
        return;
    reported[held_rank] |= 1u << taken_rank;
    printk("lock order: %s taken while holding %s\n", taken_name, ranks[held_rank].name);
}

}  // namespace

void lock_order_take(const void* lock)
{
    int r = rank_of(lock);
    if (r < 0)
        return;
    this_cpu_held c;
    for (int i = 0; i < c.recorded(); i++)
        if (c.h->rank[i] > r)
            report(c.h->rank[i], r, ranks[r].name);
    if (c.h->count < max_held)
        c.h->rank[c.h->count] = r;
    c.h->count++;
}

void lock_order_drop(const void* lock)
{
    int r = rank_of(lock);
    if (r < 0)
        return;
    this_cpu_held c;
    // The innermost take of this lock goes; guards given back out of order
    // (unlock() of an outer one) leave the others in place.
    int n = c.recorded();
    for (int i = n - 1; i >= 0; i--) {
        if (c.h->rank[i] == r) {
            for (int j = i; j + 1 < n; j++)
                c.h->rank[j] = c.h->rank[j + 1];
            break;
        }
    }
    if (c.h->count > 0)
        c.h->count--;
}

void lock_order_take_kernel()
{
    if (current->lock_depth >= 0)
        return;  // already held: recursion takes nothing
    this_cpu_held c;
    for (int i = 0; i < c.recorded(); i++)
        report(c.h->rank[i], static_cast<int>(lock_rank::kernel), "big kernel lock");
}

void lock_order_sleep(const semaphore*)
{
    this_cpu_held c;
    int n = c.recorded();
    // Bit 31 of a rank's word: "a semaphore taken while holding it" was printed.
    if (n > 0 && !(reported[c.h->rank[n - 1]] & 0x80000000u)) {
        reported[c.h->rank[n - 1]] |= 0x80000000u;
        printk("lock order: a semaphore taken while holding %s\n", ranks[c.h->rank[n - 1]].name);
    }
}
