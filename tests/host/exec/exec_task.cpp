// The current task of the loader tests and what the loaders ask of the
// processor code, kept apart because the task record's header and the
// host's headers do not mix.
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

namespace fake {
task_struct* current_task;
int this_cpu;
}  // namespace fake

extern "C" cpu_info boot_cpu_data;
cpu_info boot_cpu_data;

namespace {
task_struct test_task;
task_struct parent_task;
mm_struct test_mm;
int fpu_used;
}  // namespace

// The coprocessor state of the fake task: a pattern when it used one.
int dump_fpu(register_frame*, void* fpu)
{
    if (!fpu_used)
        return 0;
    memset(fpu, 0x5A, 108);
    return 1;
}

long strnlen_user(const char* s, long n)
{
    long i = 0;
    while (i < n && s[i])
        i++;
    return i < n ? i + 1 : n + 1;
}

mm_struct* exec_test_task(int uid, int euid, int gid, int egid)
{
    test_task = task_struct{};
    parent_task = task_struct{};
    test_mm = mm_struct{};
    test_task.mm = &test_mm;
    test_task.uid = static_cast<uid_t>(uid);
    test_task.euid = static_cast<uid_t>(euid);
    test_task.gid = static_cast<gid_t>(gid);
    test_task.egid = static_cast<gid_t>(egid);
    test_task.pid = 42;
    test_task.pgrp = 40;
    test_task.session = 30;
    parent_task.pid = 7;
    test_task.p_pptr = &parent_task;
    test_task.priority = 20;
    strcpy(test_task.comm, "crasher");
    fake::current_task = &test_task;
    fpu_used = 0;
    return &test_mm;
}

void exec_test_set_cpu(int family, unsigned capability)
{
    boot_cpu_data.x86 = static_cast<u8>(family);
    boot_cpu_data.x86_capability = capability;
}

void exec_test_set_state(long state, long priority, unsigned long flags)
{
    test_task.state = state;
    test_task.priority = priority;
    test_task.flags = flags;
}

void exec_test_set_times(long utime, long stime, long cutime, long cstime)
{
    test_task.utime = utime;
    test_task.stime = stime;
    test_task.cutime = cutime;
    test_task.cstime = cstime;
}

void exec_test_set_signals(unsigned long pending, unsigned long blocked)
{
    test_task.signal.sig[0] = pending;
    test_task.blocked.sig[0] = blocked;
}

void exec_test_use_fpu(int used) { fpu_used = used; }

const void* exec_test_task_record() { return &test_task; }
unsigned long exec_test_task_size() { return sizeof(task_struct); }
