// Access to /proc files that reach into another process: the permission
// bits with the override capabilities, then the root-containment rule
// walked across mount points.
#include <gtest/gtest.h>
#include "../../fakes/kernel_fakes.h"
#include <vemox/fs.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <uapi/errno.h>

namespace {
task_struct me, other;
fs_context my_fs, other_fs;
}  // namespace

namespace fake {
task_struct* current_task = &me;
}
task_struct* pidhash[PIDHASH_SZ];
rwlock_t tasklist_lock;
extern "C" int in_group_p(gid_t grp) { return grp == me.fsgid; }

namespace {

// A tree: "/" with directory a, a/b; a file system mounted on a/b whose
// root is m, with directory m/c.
struct tree {
    dentry top, a, b, m, c;
    tree()
    {
        top.d_parent = top.d_covers = top.d_mounts = &top;
        a.d_parent = &top;
        a.d_covers = a.d_mounts = &a;
        b.d_parent = &a;
        b.d_covers = &b;
        b.d_mounts = &m;
        m.d_parent = &m;  // a mounted root is its own parent
        m.d_covers = &b;
        m.d_mounts = &m;
        c.d_parent = &m;
        c.d_covers = c.d_mounts = &c;
    }
};

class ProcPermission : public ::testing::Test {
protected:
    tree t;
    inode ino{};
    void SetUp() override
    {
        me = task_struct{};
        other = task_struct{};
        me.fs = &my_fs;
        other.fs = &other_fs;
        other.pid = 300;
        for (auto& slot : pidhash)
            slot = nullptr;
        pidhash[pid_hashfn(300)] = &other;
        ino.i_mode = S_IFREG | 0600;
        ino.i_uid = 0;
        fake::has_capability = 0;
    }
    void TearDown() override { fake::has_capability = 1; }
    int check(dentry* mine, dentry* theirs, unsigned long number)
    {
        my_fs.root = mine;
        other_fs.root = theirs;
        ino.i_ino = number;
        return proc_permission(&ino, MAY_READ);
    }
};

TEST_F(ProcPermission, RootContainment)
{
    const unsigned long of_other = (300ul << 16) + 4;
    struct {
        dentry* mine;
        dentry* theirs;
        int result;
    } cases[] = {
        {&t.top, &t.top, 0},         // same root
        {&t.top, &t.c, 0},           // theirs inside mine, across the mount
        {&t.a, &t.c, 0},             // walk m -> b (covered) -> a
        {&t.m, &t.c, 0},             // mine is the mounted root itself
        {&t.c, &t.top, -EACCES},     // theirs above mine
        {&t.b, &t.c, -EACCES},       // b is covered: the walk goes m -> b's parent a
        {&t.c, &t.a, -EACCES},       // sibling branches
    };
    for (auto& k : cases)
        EXPECT_EQ(check(k.mine, k.theirs, of_other), k.result);
}

TEST_F(ProcPermission, NumbersWithoutAProcess)
{
    // No process part, the reserved range: the bits alone decide.
    EXPECT_EQ(check(&t.c, &t.top, 5), 0);
    EXPECT_EQ(check(&t.c, &t.top, 9000), 0);
    // A process that does not exist, or one without a root.
    EXPECT_EQ(check(&t.top, &t.top, (301ul << 16) + 4), -EACCES);
    EXPECT_EQ(check(&t.top, nullptr, (300ul << 16) + 4), -EACCES);
}

TEST_F(ProcPermission, PermissionBitsFirst)
{
    const unsigned long of_other = (300ul << 16) + 4;
    me.fsuid = 500;
    // Not the owner, no capability: refused before the walk.
    EXPECT_EQ(check(&t.top, &t.top, of_other), -EACCES);
    // Read may be granted by the read-and-search override.
    fake::has_capability = 1;
    EXPECT_EQ(check(&t.top, &t.top, of_other), 0);
    fake::has_capability = 0;
    // The owner reads; a write on an immutable inode is refused.
    ino.i_uid = 500;
    EXPECT_EQ(check(&t.top, &t.top, of_other), 0);
    ino.i_flags = S_IMMUTABLE;
    EXPECT_EQ(proc_permission(&ino, MAY_WRITE), -EACCES);
    ino.i_flags = 0;
    // Group bits apply to a member of the inode's group.
    ino.i_uid = 0;
    ino.i_gid = 77;
    me.fsgid = 77;
    ino.i_mode = S_IFREG | 0040;
    EXPECT_EQ(check(&t.top, &t.top, of_other), 0);
}

}  // namespace
