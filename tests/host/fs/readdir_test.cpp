// Directory records as getdents and readdir write them: record lengths
// rounded to 4, each record's offset field naming the next entry (the last
// the file position), a buffer too small for even one record, records that
// stop where the buffer ends, and a destination that faults part-way.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "../fakes/kernel_fakes.h"
#include "fs_fakes.h"
#include <vemox/fs.h>
#include <uapi/dirent.h>
#include <uapi/errno.h>

extern "C" int sys_getdents(unsigned int fd, void* dirent, unsigned int count);
extern "C" int old_readdir(unsigned int fd, void* dirent, unsigned int count);

namespace fake {
extern const void* fault_begin;
extern const void* fault_end;
}  // namespace fake

namespace {

// A directory of the test's names; the file position counts entries, and
// each entry is passed with its own position.
std::vector<std::string> names;
file dir_file;
dentry dir_dentry;
inode dir_inode;

int fake_readdir(file* f, void* buf, filldir_t filler)
{
    while (f->f_pos < static_cast<s64>(names.size())) {
        const std::string& n = names[f->f_pos];
        if (filler(buf, n.c_str(), int(n.size()), off_t(f->f_pos), 100 + unsigned(f->f_pos)) < 0)
            break;
        f->f_pos++;
    }
    return 0;
}

file_operations dir_ops;

struct ReaddirTest : ::testing::Test {
    alignas(4) char buf[512];
    void SetUp() override
    {
        fake::reset();
        fake::fault_begin = fake::fault_end = nullptr;
        dir_ops = {};
        dir_ops.readdir = fake_readdir;
        dir_inode = {};
        sema_init(&dir_inode.i_sem, 1);
        dir_dentry = {};
        dir_dentry.d_inode = &dir_inode;
        dir_file = {};
        dir_file.f_dentry = &dir_dentry;
        dir_file.f_op = &dir_ops;
        std::memset(buf, 0x5a, sizeof(buf));
    }
    const dirent_record* at(int off) const { return reinterpret_cast<const dirent_record*>(buf + off); }
};

}  // namespace

// The file-table fakes hand out the test's directory as descriptor 3.
file* fget(unsigned int fd) { return fd == 3 ? &dir_file : nullptr; }
void fput(file*) {}
// One task, no contention: the locks only have to pair up.
void lock_kernel() {}
void unlock_kernel() {}
extern "C" void __down(semaphore*) { ADD_FAILURE() << "directory semaphore contended"; }
extern "C" void __up(semaphore*) {}

TEST_F(ReaddirTest, RecordsArePackedAndChained)
{
    names = {".", "..", "abc", std::string(13, 'n')};
    int n = sys_getdents(3, buf, sizeof(buf));
    // Lengths: header 10 + name + NUL, rounded up to 4.
    const int lens[] = {12, 16, 16, 24};
    ASSERT_EQ(n, 12 + 16 + 16 + 24);
    int off = 0;
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(at(off)->d_reclen, lens[i]);
        EXPECT_EQ(at(off)->d_ino, 100u + i);
        EXPECT_STREQ(at(off)->d_name, names[i].c_str());
        // Each offset is where reading resumes after this entry.
        EXPECT_EQ(at(off)->d_off, unsigned(i + 1));
        off += lens[i];
    }
    EXPECT_EQ(dir_file.f_pos, 4);
    EXPECT_EQ(sys_getdents(3, buf, sizeof(buf)), 0);  // at the end
}

TEST_F(ReaddirTest, BufferLimits)
{
    names = {"abc", "defgh", "x"};
    EXPECT_EQ(sys_getdents(3, buf, 15), -EINVAL);  // not even one 16-byte record
    EXPECT_EQ(dir_file.f_pos, 0);
    // Room for two records: the third waits for the next call.
    EXPECT_EQ(sys_getdents(3, buf, 16 + 16 + 11), 32);
    EXPECT_EQ(dir_file.f_pos, 2);
    EXPECT_EQ(at(16)->d_off, 2u);  // the file position: resume at "x"
    EXPECT_EQ(sys_getdents(3, buf, sizeof(buf)), 12);
    EXPECT_STREQ(at(0)->d_name, "x");
    EXPECT_EQ(sys_getdents(4, buf, sizeof(buf)), -EBADF);
}

TEST_F(ReaddirTest, FaultingDestinationIsReported)
{
    names = {"one", "two", "three"};
    fake::fault_begin = buf + 20;
    fake::fault_end = buf + sizeof(buf);
    EXPECT_EQ(sys_getdents(3, buf, sizeof(buf)), -EFAULT);
}

TEST_F(ReaddirTest, OldReaddirGivesOneEntryPerCall)
{
    names = {"first", "second"};
    struct old {
        unsigned long ino, offset;
        unsigned short namlen;
        char name[32];
    } __attribute__((packed)) rec{};
    EXPECT_EQ(old_readdir(3, &rec, 1), 1);
    EXPECT_EQ(rec.ino, 100u);
    EXPECT_EQ(rec.namlen, 5);
    EXPECT_STREQ(rec.name, "first");
    EXPECT_EQ(old_readdir(3, &rec, 1), 1);
    EXPECT_STREQ(rec.name, "second");
    EXPECT_EQ(old_readdir(3, &rec, 1), 0);
}
