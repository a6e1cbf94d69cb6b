// The rules of attribute changes and of access: who may chown, chgrp, chmod
// and set times (inode_change_ok), what inode_setattr applies, permission
// bits with the override capabilities, and the deletion check of sticky
// directories.
#include <gtest/gtest.h>
#include <cstring>
#include "../fakes/kernel_fakes.h"
#include "fs_fakes.h"
#include <vemox/fs.h>
#include <uapi/errno.h>

int may_delete(inode* dir, dentry* victim, int isdir);

namespace {

struct RulesTest : ::testing::Test {
    inode file{};
    void SetUp() override
    {
        fake::reset();
        fake::set_task(500, 100);
        file.i_uid = 500;
        file.i_gid = 100;
        file.i_mode = S_IFREG | 0644;
        INIT_LIST_HEAD(&file.i_dentry);
    }
    int change(unsigned valid, uid_t uid, gid_t gid, unsigned mode = 0)
    {
        inode_attr a{};
        a.ia_valid = valid;
        a.ia_uid = uid;
        a.ia_gid = gid;
        a.ia_mode = mode;
        return inode_change_ok(&file, &a);
    }
};

// chown always passes the uid bit, so chgrp is judged with it too.
TEST_F(RulesTest, OwnershipChanges)
{
    struct Case {
        const char* what;
        uid_t fsuid;
        uid_t uid;
        gid_t gid;
        int cap;
        int expect;
    } cases[] = {
        {"owner keeps uid, own group", 500, 500, 100, 0, 0},
        {"owner gives file away", 500, 600, 100, 0, -EPERM},
        {"owner gives file away with capability", 500, 600, 100, 1, 0},
        {"non-owner with unchanged uid", 600, 500, 100, 0, -EPERM},
        {"owner to a group it is not in", 500, 500, 200, 0, -EPERM},
        {"owner to a group it is not in, capability", 500, 500, 200, 1, 0},
    };
    for (const Case& c : cases) {
        fake::set_task(c.fsuid, 100);
        fake::has_capability = c.cap;
        EXPECT_EQ(change(ATTR_UID | ATTR_GID | ATTR_CTIME, c.uid, c.gid), c.expect) << c.what;
    }
}

TEST_F(RulesTest, SupplementaryGroupAllowsChgrp)
{
    fake::has_capability = 0;
    const unsigned short groups[] = {300};
    fake::set_task(500, 100, 1, groups);
    EXPECT_EQ(change(ATTR_UID | ATTR_GID, 500, 300), 0);
}

TEST_F(RulesTest, ModeAndTimes)
{
    fake::has_capability = 0;
    fake::set_task(600, 100);
    EXPECT_EQ(change(ATTR_MODE, 0, 0, 0600), -EPERM);
    EXPECT_EQ(change(ATTR_ATIME_SET | ATTR_MTIME_SET, 0, 0), -EPERM);
    EXPECT_EQ(change(ATTR_ATIME | ATTR_MTIME, 0, 0), 0);  // times "now" need no ownership here
    EXPECT_EQ(change(ATTR_MODE | ATTR_FORCE, 0, 0, 0600), 0);
    fake::set_task(500, 100);
    EXPECT_EQ(change(ATTR_ATIME_SET | ATTR_MTIME_SET, 0, 0), 0);
}

TEST_F(RulesTest, SetGroupIdDroppedForNonMember)
{
    fake::has_capability = 0;
    file.i_gid = 200;  // owner is not in the file's group
    inode_attr a{};
    a.ia_valid = ATTR_MODE;
    a.ia_mode = S_IFREG | S_ISGID | 0755;
    EXPECT_EQ(inode_change_ok(&file, &a), 0);
    EXPECT_EQ(a.ia_mode & S_ISGID, 0u);
    inode_setattr(&file, &a);
    EXPECT_EQ(file.i_mode, S_IFREG | 0755);
    EXPECT_EQ(fake::dirtied, 1);

    fake::has_capability = 1;
    a.ia_mode = S_IFREG | S_ISGID | 0755;
    EXPECT_EQ(inode_change_ok(&file, &a), 0);
    inode_setattr(&file, &a);
    EXPECT_EQ(file.i_mode & S_ISGID, S_ISGID);
}

TEST_F(RulesTest, SetattrAppliesOnlyValidFields)
{
    inode_attr a{};
    a.ia_valid = ATTR_SIZE | ATTR_GID;
    a.ia_size = 77;
    a.ia_gid = 100;
    a.ia_uid = 9;
    inode_setattr(&file, &a);
    EXPECT_EQ(file.i_size, 77);
    EXPECT_EQ(file.i_uid, 500);
}

TEST_F(RulesTest, PermissionBits)
{
    fake::has_capability = 0;
    file.i_mode = S_IFREG | 0640;
    EXPECT_EQ(permission(&file, MAY_READ | MAY_WRITE), 0);
    fake::set_task(600, 100);  // group member
    EXPECT_EQ(permission(&file, MAY_READ), 0);
    EXPECT_EQ(permission(&file, MAY_WRITE), -EACCES);
    fake::set_task(600, 7);  // other
    EXPECT_EQ(permission(&file, MAY_READ), -EACCES);
    file.i_flags = S_IMMUTABLE;
    fake::set_task(500, 100);
    EXPECT_EQ(permission(&file, MAY_WRITE), -EACCES);
}

TEST_F(RulesTest, ReadSearchCapabilityAlone)
{
    inode dir{};
    dir.i_mode = S_IFDIR | 0700;
    dir.i_uid = 1;
    dir.i_gid = 1;
    fake::set_task(500, 500);
    // The fake grants every capability or none; with none, refusal.
    fake::has_capability = 0;
    EXPECT_EQ(permission(&dir, MAY_READ | MAY_EXEC), -EACCES);
    fake::has_capability = 1;
    EXPECT_EQ(permission(&dir, MAY_READ | MAY_EXEC), 0);
}

TEST_F(RulesTest, StickyDirectoryDeletion)
{
    inode dir{};
    dir.i_mode = S_IFDIR | 01777;
    dir.i_uid = 0;
    inode victim_inode{};
    victim_inode.i_mode = S_IFREG | 0644;
    victim_inode.i_uid = 700;
    dentry parent{};
    parent.d_inode = &dir;
    dentry victim{};
    victim.d_inode = &victim_inode;
    victim.d_parent = &parent;

    fake::has_capability = 0;
    fake::set_task(500, 100);
    EXPECT_EQ(may_delete(&dir, &victim, 0), -EPERM);
    fake::set_task(700, 100);  // owns the file
    EXPECT_EQ(may_delete(&dir, &victim, 0), 0);
    fake::set_task(500, 100);
    fake::has_capability = 1;  // file-owner capability
    EXPECT_EQ(may_delete(&dir, &victim, 0), 0);
    EXPECT_EQ(may_delete(&dir, &victim, 1), -ENOTDIR);

    victim_inode.i_flags = S_APPEND;
    EXPECT_EQ(may_delete(&dir, &victim, 0), -EPERM);
    victim_inode.i_flags = 0;
    victim_inode.i_mode = S_IFDIR | 0755;
    EXPECT_EQ(may_delete(&dir, &victim, 0), -EISDIR);
    victim.d_mounts = &parent;  // something mounted on it
    victim.d_covers = &victim;
    EXPECT_EQ(may_delete(&dir, &victim, 1), -EBUSY);
    victim.d_parent = &victim;  // a root
    EXPECT_EQ(may_delete(&dir, &victim, 1), -ENOENT);
}

TEST_F(RulesTest, WriterCountRefusesWhileExecuted)
{
    file.i_writecount = -1;
    EXPECT_EQ(get_write_access(&file), -ETXTBSY);
    file.i_writecount = 0;
    EXPECT_EQ(get_write_access(&file), 0);
    EXPECT_EQ(file.i_writecount, 1);
    put_write_access(&file);
    EXPECT_EQ(file.i_writecount, 0);
}

}  // namespace
