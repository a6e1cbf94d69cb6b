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
    unsigned long flags;
    local_irq_save(flags);
    held_locks& h = held[smp_processor_id()];
    for (int i = 0; i < h.count; i++)
        if (h.rank[i] > r)
            report(h.rank[i], r, ranks[r].name);
    if (h.count < max_held)
        h.rank[h.count] = r;
    h.count++;
    local_irq_restore(flags);
}

void lock_order_drop(const void* lock)
{
    int r = rank_of(lock);
    if (r < 0)
        return;
    unsigned long flags;
    local_irq_save(flags);
    held_locks& h = held[smp_processor_id()];
    // The innermost take of this lock goes; guards given back out of order
    // (unlock() of an outer one) leave the others in place.
    int n = h.count < max_held ? h.count : max_held;
    for (int i = n - 1; i >= 0; i--) {
        if (h.rank[i] == r) {
            for (int j = i; j + 1 < n; j++)
                h.rank[j] = h.rank[j + 1];
            break;
        }
    }
    if (h.count > 0)
        h.count--;
    local_irq_restore(flags);
}

void lock_order_take_kernel()
{
    if (current->lock_depth >= 0)
        return;  // already held: recursion takes nothing
    unsigned long flags;
    local_irq_save(flags);
    held_locks& h = held[smp_processor_id()];
    int n = h.count < max_held ? h.count : max_held;
    for (int i = 0; i < n; i++)
        report(h.rank[i], static_cast<int>(lock_rank::kernel), "big kernel lock");
    local_irq_restore(flags);
}

void lock_order_sleep(const semaphore*)
{
    unsigned long flags;
    local_irq_save(flags);
    held_locks& h = held[smp_processor_id()];
    int n = h.count < max_held ? h.count : max_held;
    if (n > 0 && !(reported[h.rank[n - 1]] & 0x80000000u)) {
        // Bit 31 of a rank's word: "a semaphore taken while holding it".
        reported[h.rank[n - 1]] |= 0x80000000u;
        printk("lock order: a semaphore taken while holding %s\n", ranks[h.rank[n - 1]].name);
    }
    local_irq_restore(flags);
}
