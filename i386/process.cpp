// Kernel threads, the task switch, the idle loop and restart.
#include <vemox/init_entries.h>
#include <vemox/mm.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/string.h>
#include <asm/io.h>
#include <asm/switch_to.h>
#include <asm/system.h>
#include <uapi/errno.h>

// FIXME: the least of process creation the scheduler needs: kernel threads
// with no address space, files or signal state of their own and no parent
// that waits. Process creation replaces it with the full record copy.
namespace {

// Two pages: the task record and its kernel stack.
task_union* alloc_kthread_block()
{
    return reinterpret_cast<task_union*>(__get_free_pages(GFP_KERNEL, 1));
}

void free_kthread_block(task_union* b) { free_pages(reinterpret_cast<unsigned long>(b), 1); }

int kthread_last_pid;

}  // namespace

// A new thread starts here with its function and argument on its stack and
// the task it was switched from in EBX.
extern "C" [[noreturn]] void kernel_thread_exit(int code)
{
    task_struct* tsk = current;
    __cli();
    tsk->exit_code = code;
    tsk->state = TASK_ZOMBIE;
    schedule();
    for (;;)
        asm volatile("hlt");
}

asm(".text\n"
    "kernel_thread_start:\n\t"
    "pushl %ebx\n\t"
    "call schedule_tail\n\t"
    "addl $4,%esp\n\t"
    "popl %eax\n\t"       // function
    "call *%eax\n\t"      // its argument is now on top of the stack
    "pushl %eax\n\t"
    "call kernel_thread_exit\n");
extern "C" void kernel_thread_start();

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags)
{
    task_union* block = alloc_kthread_block();
    if (!block)
        return -EAGAIN;
    task_struct* p = &block->task;
    task_struct* parent = current;
    memcpy(p, parent, sizeof(*p));

    p->state = TASK_RUNNING;
    p->flags = (p->flags & ~PF_USEDFPU) | PF_FORKNOEXEC;
    p->sigpending = 0;
    p->need_resched = 0;
    p->has_cpu = 0;
    p->lock_depth = -1;
    p->next_run = p->prev_run = nullptr;
    p->exit_signal = flags & 0xff;
    p->policy = SCHED_OTHER;
    p->rt_priority = 0;
    p->p_pptr = p->p_opptr = parent;
    p->p_cptr = p->p_ysptr = p->p_osptr = nullptr;
    p->tarray_ptr = nullptr;
    p->wait_chldexit = nullptr;
    p->utime = p->stime = p->cutime = p->cstime = 0;
    for (int i = 0; i < 32; i++)
        p->per_cpu_utime[i] = p->per_cpu_stime[i] = 0;
    p->start_time = jiffies;
    p->avg_slice = 0;
    p->signal = sigset_t{};
    p->sigqueue = nullptr;
    p->sigqueue_tail = &p->sigqueue;

    // The start routine's frame: function and argument.
    unsigned long* sp = block->stack + TASK_UNION_SIZE / sizeof(unsigned long);
    *--sp = reinterpret_cast<unsigned long>(arg);
    *--sp = reinterpret_cast<unsigned long>(fn);
    p->thread.esp = reinterpret_cast<unsigned long>(sp);
    p->thread.eip = reinterpret_cast<unsigned long>(kernel_thread_start);
    p->thread.esp0 = reinterpret_cast<unsigned long>(block) + TASK_UNION_SIZE;

    // Split the parent's ticks left with the child, so creating threads
    // gains no time.
    unsigned long flags_saved;
    local_irq_save(flags_saved);
    p->counter = (parent->counter + 1) >> 1;
    parent->counter >>= 1;
    if (!parent->counter)
        parent->need_resched = 1;
    local_irq_restore(flags_saved);

    write_lock_irq(&tasklist_lock);
    p->pid = ++kthread_last_pid;
    p->next_task = &init_task;
    p->prev_task = init_task.prev_task;
    init_task.prev_task->next_task = p;
    init_task.prev_task = p;
    int h = pid_hashfn(p->pid);
    p->pidhash_next = pidhash[h];
    if (p->pidhash_next)
        p->pidhash_next->pidhash_pprev = &p->pidhash_next;
    pidhash[h] = p;
    p->pidhash_pprev = &pidhash[h];
    nr_tasks++;
    write_unlock_irq(&tasklist_lock);

    wake_up_process(p);
    return p->pid;
}

void release_exited_kernel_thread(task_struct* p)
{
    write_lock_irq(&tasklist_lock);
    p->prev_task->next_task = p->next_task;
    p->next_task->prev_task = p->prev_task;
    if (p->pidhash_next)
        p->pidhash_next->pidhash_pprev = p->pidhash_pprev;
    *p->pidhash_pprev = p->pidhash_next;
    nr_tasks--;
    write_unlock_irq(&tasklist_lock);
    free_kthread_block(reinterpret_cast<task_union*>(p));
}

// Kernel threads share the kernel's address space and segments: nothing
// else of the processor state needs to change yet.
extern "C" __attribute__((regparm(2))) void __switch_to(task_struct*, task_struct*) {}

// FIXME: the least of the idle loop: run whatever became runnable, else
// wait for an interrupt.
void cpu_idle()
{
    init_idle();
    current->priority = 0;
    current->counter = -100;
    for (;;) {
        if (current->need_resched)
            schedule();
        __cli();
        if (!current->need_resched)
            asm volatile("sti; hlt" : : : "memory");
        else
            __sti();
    }
}

void reboot_setup(char*, int*) {}

// Pulses the reset line through the keyboard controller; should that fail,
// an empty interrupt table turns the next exception into a triple fault.
void machine_restart(char*)
{
    asm volatile("cli");
    for (int i = 0; i < 100; i++) {
        for (int j = 0; j < 0x10000; j++)
            if ((inb(0x64) & 0x02) == 0)
                break;
        outb(0xfe, 0x64);
    }
    struct [[gnu::packed]] {
        unsigned short limit;
        unsigned long base;
    } no_idt = {0, 0};
    asm volatile("lidt %0; int3" : : "m"(no_idt));
    for (;;)
        asm volatile("hlt");
}
