#include <cstdlib>
#include <cstring>
#include <memory>
#include "proc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/capability.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/mm.h>
#include <vemox/slab.h>
#include <vemox/timer.h>
#include <asm/hardirq.h>
#include <asm/semaphore.h>
#include <uapi/resource.h>

task_union init_task_union;
task_struct* task[NR_TASKS];
task_struct* pidhash[PIDHASH_SZ];
int nr_tasks = 1, nr_running = 1;
rwlock_t tasklist_lock;
spinlock_t runqueue_lock;
volatile unsigned long jiffies;
unsigned long avenrun[3];

namespace fake {
task_struct* current_task = &init_task;
int this_cpu;
}  // namespace fake

namespace proctest {
std::vector<task_struct*> woken;
int fail_allocations;
int reschedule_ipis;
long timeout_left;
namespace {
std::vector<std::unique_ptr<task_union>> tasks;
sighand_table handlers[64];
int next_handler;
}  // namespace

task_struct* make_task(int pid, int uid)
{
    tasks.push_back(std::make_unique<task_union>());
    task_struct* p = &tasks.back()->task;
    memset(p, 0, sizeof(*p));
    p->pid = p->pgrp = p->session = pid;
    p->uid = p->euid = p->suid = p->fsuid = uid;
    p->gid = p->egid = p->sgid = p->fsgid = uid;
    p->priority = DEF_PRIORITY;
    p->sigqueue_tail = &p->sigqueue;
    p->sig = &handlers[next_handler++ % 64];
    memset(p->sig, 0, sizeof(*p->sig));
    p->sig->count = 1;
    p->p_pptr = p->p_opptr = &init_task;
    p->next_task = &init_task;
    p->prev_task = init_task.prev_task;
    init_task.prev_task->next_task = p;
    init_task.prev_task = p;
    int h = pid_hashfn(pid);
    p->pidhash_next = pidhash[h];
    pidhash[h] = p;
    return p;
}

void reset()
{
    tasks.clear();
    memset(&init_task, 0, sizeof(init_task));
    init_task.next_task = init_task.prev_task = &init_task;
    init_task.sigqueue_tail = &init_task.sigqueue;
    memset(pidhash, 0, sizeof(pidhash));
    woken.clear();
    fail_allocations = 0;
    reschedule_ipis = 0;
    timeout_left = 0;
    nr_queued_signals = 0;
    max_queued_signals = 1024;
    next_handler = 0;
    fake::current_task = &init_task;
    fake::has_capability = 0;
    fake::capability_checks = 0;
    signals_init();
}
}  // namespace proctest

extern "C" int printk(const char*, ...) { return 0; }
unsigned securebits;

// Slab caches are plain allocations here.
kmem_cache* kmem_cache_create(const char*, size_t size, size_t, unsigned long, kmem_ctor_t, kmem_ctor_t)
{
    return reinterpret_cast<kmem_cache*>(size);
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    if (proctest::fail_allocations > 0) {
        proctest::fail_allocations--;
        return nullptr;
    }
    return ::malloc(reinterpret_cast<size_t>(c));
}
void kmem_cache_free(kmem_cache*, void* p) { ::free(p); }

void wake_up_process(task_struct* p)
{
    p->state = TASK_RUNNING;
    proctest::woken.push_back(p);
}
void smp_send_reschedule(int) { proctest::reschedule_ipis++; }
long schedule_timeout(long) { return proctest::timeout_left; }

int alloc_uid(task_struct*) { return 0; }
void free_uid(task_struct*) {}
void si_meminfo(struct sysinfo*) {}
extern "C" void si_swapinfo(struct sysinfo*) {}
void __down(semaphore*) {}
void __up(semaphore*) {}
unsigned long __global_save_flags() { return 1; }
void __global_cli() {}
void __global_restore_flags(unsigned long) {}
