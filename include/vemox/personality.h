// Execution domains: how the kernel treats programs of a personality:
// the handler of the lcall7 call gate and the translation of signal
// numbers between the kernel and the program. The built-in domain serves
// every personality with identity maps and refuses the gate.
#pragma once
#include <vemox/types.h>

struct register_frame;
struct module;

struct exec_domain {
    const char* name;
    void (*handler)(register_frame* regs);  // the lcall7 entry calls it at offset 4
    unsigned char pers_low, pers_high;      // range of personality low bytes served
    unsigned long* signal_map;               // kernel to program, signals below 32
    unsigned long* signal_invmap;            // program to kernel
    module* owner;                           // module holding the record, or null
    exec_domain* next;
};
static_assert(__builtin_offsetof(exec_domain, handler) == 4);
static_assert(sizeof(exec_domain) == 28);

// The personality whose domain a native program of the built-in domain
// takes when it uses the call gate.
constexpr unsigned long PER_SVR4_GATE = 0x4000001;

extern exec_domain default_exec_domain;
extern "C" void no_lcall7(register_frame* regs);

exec_domain* lookup_exec_domain(unsigned long personality);
int register_exec_domain(exec_domain* it);
int unregister_exec_domain(exec_domain* it);
extern "C" long sys_personality(unsigned long personality);

// The number a handler of the task's domain sees for a kernel signal.
struct task_struct;
int signal_for_program(const task_struct* tsk, int sig);
