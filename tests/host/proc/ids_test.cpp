// The identity calls' permission rules, the capability adjustment on id
// changes, nice values, limits, groups, host names and capability sets.
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include "proc_fakes.h"
#include "../fakes/kernel_fakes.h"
#include <vemox/string.h>
#include <vemox/capability.h>
#include <vemox/fork.h>
#include <vemox/sys.h>
#include <uapi/errno.h>
#include <uapi/resource.h>

extern "C" {
int sys_setuid(unsigned long uid);
int sys_setreuid(unsigned long ruid, unsigned long euid);
int sys_setresuid(unsigned long r, unsigned long e, unsigned long s);
int sys_setregid(unsigned long rgid, unsigned long egid);
int sys_setfsuid(unsigned long uid);
int sys_getgroups(int size, gid_t* list);
int sys_setgroups(int size, const gid_t* list);
int sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
int sys_setrlimit(unsigned int resource, const rlimit_record* rlim);
int sys_sethostname(const char* name, int len);
int sys_newuname(new_utsname* name);
int sys_capget(cap_user_header* header, cap_user_data* data);
int sys_capset(cap_user_header* header, const cap_user_data* data);
int sys_setsid();
int sys_setpgid(pid_t pid, pid_t pgid);
int sys_prctl(int option, unsigned long arg2);
}

namespace {

constexpr u32 ALL_CAPS = 0xffffffff;

struct Ids : ::testing::Test {
    task_struct* self;
    void SetUp() override
    {
        proctest::reset();
        self = proctest::make_task(10, 1000);
        fake::current_task = self;
        securebits = 0;
    }
    void set_uids(uid_t r, uid_t e, uid_t s)
    {
        self->uid = r;
        self->euid = self->fsuid = e;
        self->suid = s;
    }
};

TEST_F(Ids, DroppingEveryRootIdDropsTheCapabilities)
{
    set_uids(0, 0, 0);
    fake::has_capability = 1;
    self->cap_permitted = self->cap_effective = ALL_CAPS;
    EXPECT_EQ(sys_setresuid(1000, 1000, 1000), 0);
    EXPECT_EQ(self->cap_permitted, 0u);
    EXPECT_EQ(self->cap_effective, 0u);

    set_uids(0, 0, 0);
    self->cap_permitted = self->cap_effective = ALL_CAPS;
    securebits = 1u << SECURE_NO_SETUID_FIXUP;
    EXPECT_EQ(sys_setresuid(1000, 1000, 1000), 0);
    EXPECT_EQ(self->cap_permitted, ALL_CAPS);
    EXPECT_EQ(self->cap_effective, ALL_CAPS);
}

TEST_F(Ids, EffectiveRootComesAndGoesWithTheEffectiveSet)
{
    set_uids(1000, 0, 0);
    fake::has_capability = 0;
    self->cap_permitted = 0x1234;
    self->cap_effective = 0x1234;
    EXPECT_EQ(sys_setreuid(0xffff, 1000), 0);  // effective drops root
    EXPECT_EQ(self->cap_effective, 0u);
    EXPECT_EQ(self->suid, 0);  // the new effective uid is the real one
    EXPECT_EQ(self->cap_permitted, 0x1234u);
    EXPECT_EQ(sys_setreuid(0xffff, 0), 0);  // back through the saved uid
    EXPECT_EQ(self->cap_effective, 0x1234u);
}

TEST_F(Ids, SetuidWithoutCapability)
{
    set_uids(1000, 1000, 1000);
    EXPECT_EQ(sys_setuid(0xffff), -EPERM);
    set_uids(1000, 1000, 0xffff);
    EXPECT_EQ(sys_setuid(0xffff), 0);
    EXPECT_EQ(self->euid, 0xffff);
    EXPECT_EQ(self->uid, 1000);

    set_uids(1000, 1000, 2000);
    self->dumpable = 1;
    EXPECT_EQ(sys_setuid(2000), 0);
    EXPECT_EQ(self->euid, 2000);
    EXPECT_EQ(self->fsuid, 2000);
    EXPECT_EQ(self->uid, 1000);
    EXPECT_EQ(self->dumpable, 0);
    EXPECT_EQ(sys_setuid(3000), -EPERM);

    fake::has_capability = 1;
    EXPECT_EQ(sys_setuid(3000), 0);
    EXPECT_EQ(self->uid, 3000);
    EXPECT_EQ(self->suid, 3000);
}

TEST_F(Ids, SetreuidSavedUidRules)
{
    set_uids(1000, 1000, 1000);
    fake::has_capability = 1;
    EXPECT_EQ(sys_setreuid(0xffff, 2000), 0);
    EXPECT_EQ(self->suid, 2000);  // differs from the real uid
    set_uids(1000, 2000, 3000);
    EXPECT_EQ(sys_setreuid(0xffff, 1000), 0);
    EXPECT_EQ(self->suid, 3000);  // back to the real uid: saved kept
    EXPECT_EQ(self->euid, 1000);

    fake::has_capability = 0;
    set_uids(1000, 2000, 3000);
    EXPECT_EQ(sys_setreuid(4000, 0xffff), -EPERM);
    EXPECT_EQ(sys_setreuid(2000, 0xffff), 0);  // the effective uid may become real
    EXPECT_EQ(self->uid, 2000);
    EXPECT_EQ(self->suid, 2000);
}

TEST_F(Ids, SetregidPutsTheRealGidBackWhenTheEffectiveOneIsRefused)
{
    self->gid = 100;
    self->egid = 200;
    self->sgid = 300;
    EXPECT_EQ(sys_setregid(200, 999), -EPERM);
    EXPECT_EQ(self->gid, 100);
    EXPECT_EQ(sys_setregid(200, 300), 0);
    EXPECT_EQ(self->gid, 200);
    EXPECT_EQ(self->egid, 300);
    EXPECT_EQ(self->sgid, 300);
}

TEST_F(Ids, SetfsuidNeverFailsLoudly)
{
    set_uids(1000, 1000, 1000);
    EXPECT_EQ(sys_setfsuid(4242), 1000);
    EXPECT_EQ(self->fsuid, 1000);

    set_uids(0, 0, 0);
    self->cap_permitted = self->cap_effective = ALL_CAPS;
    fake::has_capability = 1;
    EXPECT_EQ(sys_setfsuid(1000), 0);
    EXPECT_EQ(self->cap_effective, ALL_CAPS & ~CAP_FS_MASK);
    EXPECT_EQ(sys_setfsuid(0), 1000);
    EXPECT_EQ(self->cap_effective, ALL_CAPS);
}

TEST(Nice, PriorityFromNiceValue)
{
    struct {
        long nice, priority;
    } cases[] = {{0, 20}, {19, 1}, {20, 1}, {100, 1}, {-1, 21}, {-20, 40}, {-100, 40}, {5, 15},
                 {LONG_MIN, 40}, {LONG_MIN + 1, 40}, {LONG_MAX, 1}};
    for (auto& c : cases)
        EXPECT_EQ(nice_to_priority(c.nice), c.priority) << c.nice;
}

TEST_F(Ids, SetpriorityRaiseNeedsTheCapability)
{
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, -5), -EACCES);
    EXPECT_EQ(self->priority, DEF_PRIORITY);
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 25), 0);
    EXPECT_EQ(self->priority, 1);
    EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 1);
    // The most negative nice values are a raise like any other.
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, INT_MIN), -EACCES);
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, INT_MIN + 1), -EACCES);
    EXPECT_EQ(self->priority, 1);
    EXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 4242, 0), -ESRCH);
    task_struct* stranger = proctest::make_task(20, 2000);
    EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 20, 0), -EPERM);
    EXPECT_EQ(stranger->priority, DEF_PRIORITY);
}

TEST_F(Ids, OpenFileLimitHasAHardCeiling)
{
    self->rlim[RLIMIT_NOFILE] = {1024, 1024};
    fake::has_capability = 1;
    rlimit_record r = {2000000, 2000000};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM);
    r = {4096, 4096};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), 0);
    fake::has_capability = 0;
    r = {4096, 8192};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM);
    r = {-1, 10};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EINVAL);
    EXPECT_EQ(sys_setrlimit(10, &r), -EINVAL);
    // The current value may exceed the maximum: never enforced.
    r = {4000, 100};
    EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), 0);
}

TEST_F(Ids, Groups)
{
    self->ngroups = 3;
    EXPECT_EQ(sys_getgroups(0, nullptr), 3);
    gid_t list[40] = {};
    EXPECT_EQ(sys_getgroups(2, list), -EINVAL);
    EXPECT_EQ(sys_getgroups(-1, list), -EINVAL);
    EXPECT_EQ(sys_setgroups(2, list), -EPERM);
    fake::has_capability = 1;
    EXPECT_EQ(sys_setgroups(33, list), -EINVAL);
    list[0] = 7;
    list[1] = 8;
    EXPECT_EQ(sys_setgroups(2, list), 0);
    EXPECT_EQ(in_group_p(8), 1);
    EXPECT_EQ(in_group_p(9), 0);
}

TEST_F(Ids, HostNameLength)
{
    char name[70];
    memset(name, 'h', sizeof(name));
    fake::has_capability = 1;
    EXPECT_EQ(sys_sethostname(name, 64), 0);
    EXPECT_EQ(strlen(system_utsname.nodename), 64u);
    EXPECT_EQ(sys_sethostname(name, 65), -EINVAL);
    fake::has_capability = 0;
    EXPECT_EQ(sys_sethostname(name, 3), -EPERM);
    new_utsname u;
    EXPECT_EQ(sys_newuname(&u), 0);
    EXPECT_STREQ(u.sysname, "Vemox");
    EXPECT_STREQ(u.machine, "i386");
}

TEST_F(Ids, CapabilityVersionAndSets)
{
    cap_user_header h = {0, 0};
    cap_user_data d;
    EXPECT_EQ(sys_capget(&h, &d), -EINVAL);
    EXPECT_EQ(h.version, CAP_VERSION);
    self->cap_effective = 1;
    self->cap_permitted = 3;
    EXPECT_EQ(sys_capget(&h, &d), 0);
    EXPECT_EQ(d.effective, 1u);
    EXPECT_EQ(d.permitted, 3u);

    // Effective must lie within the new permitted set.
    d = {4, 3, 0};
    EXPECT_EQ(sys_capset(&h, &d), -EPERM);
    // Members of a group, the caller included.
    task_struct* member = proctest::make_task(21);
    task_struct* outsider = proctest::make_task(22);
    member->pgrp = self->pgrp = 30;
    fake::has_capability = 1;
    h.pid = -30;
    d = {1, 1, 0};
    EXPECT_EQ(sys_capset(&h, &d), 0);
    EXPECT_EQ(member->cap_permitted, 1u);
    EXPECT_EQ(self->cap_permitted, 1u);
    EXPECT_EQ(outsider->cap_permitted, 0u);
}

TEST_F(Ids, SessionsAndGroups)
{
    task_struct* child = proctest::make_task(11);
    child->p_pptr = child->p_opptr = self;
    self->pgrp = 5;
    child->pgrp = self->pid;  // a group named after the caller exists
    EXPECT_EQ(sys_setsid(), -EPERM);
    child->pgrp = 11;
    EXPECT_EQ(sys_setsid(), 10);
    EXPECT_EQ(self->leader, 1);
    EXPECT_EQ(sys_setpgid(0, 0), -EPERM);  // a session leader
    child->session = 10;
    EXPECT_EQ(sys_setpgid(11, 10), 0);
    EXPECT_EQ(child->pgrp, 10);
    child->did_exec = 1;
    EXPECT_EQ(sys_setpgid(11, 11), -EACCES);
    EXPECT_EQ(sys_setpgid(11, -1), -EINVAL);
    EXPECT_EQ(sys_setpgid(999, 0), -ESRCH);
}

TEST_F(Ids, ParentDeathSignal)
{
    EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 9), 0);
    EXPECT_EQ(self->pdeath_signal, 9);
    EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 65), -EINVAL);
    EXPECT_EQ(sys_prctl(2, 1), -EINVAL);
}

}  // namespace
