// The software task switch: ESI, EDI and EBP go on the old stack, the stack
// pointer and a resume address into the old task's thread state; the new
// task's stack pointer is loaded and __switch_to returns to its resume
// address. The task that resumes gets the task switched away from.
#pragma once
#include <vemox/sched.h>

// Second half of the switch: segment registers, task register, address
// space, debug registers. Arguments in EAX and EDX.
extern "C" __attribute__((regparm(2))) void __switch_to(task_struct* prev, task_struct* next);

#ifdef VEMOX_HOST_TEST
task_struct* switch_to(task_struct* prev, task_struct* next);
#else
static inline task_struct* switch_to(task_struct* prev, task_struct* next)
{
    task_struct* last;
    unsigned long d0, d1;
    asm volatile("pushl %%esi\n\t"
                 "pushl %%edi\n\t"
                 "pushl %%ebp\n\t"
                 "movl %%esp,%c[tesp](%%eax)\n\t"
                 "movl %c[tesp](%%edx),%%esp\n\t"
                 "movl $1f,%c[teip](%%eax)\n\t"
                 "pushl %c[teip](%%edx)\n\t"
                 "jmp __switch_to\n"
                 "1:\t"
                 "popl %%ebp\n\t"
                 "popl %%edi\n\t"
                 "popl %%esi"
                 : "=a"(d0), "=d"(d1), "=b"(last)
                 : "0"(prev), "1"(next), "2"(prev),
                   [tesp] "i"(__builtin_offsetof(task_struct, thread.esp)),
                   [teip] "i"(__builtin_offsetof(task_struct, thread.eip))
                 : "memory", "cc", "ecx");
    return last;
}
#endif
