// /proc/scsi files before and after the SCSI layer installs its hook: the
// "not present" text, windowed reads, the write limits and the hook's
// arguments.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "../../fakes/kernel_fakes.h"
#include <vemox/fs.h>
#include <vemox/proc_fs.h>
#include <uapi/errno.h>

extern "C" {
unsigned long __get_free_pages(unsigned, unsigned long)
{
    return reinterpret_cast<unsigned long>(std::aligned_alloc(4096, 4096));
}
void free_pages(unsigned long addr, unsigned long) { std::free(reinterpret_cast<void*>(addr)); }
extern int (*dispatch_scsi_info_ptr)(int, char*, char**, off_t, int, int);
}
int proc_lookup(inode*, dentry*) { return -ENOENT; }
int proc_readdir(file*, void*, filldir_t) { return 0; }
ssize_t proc_readscsi(file* f, char* buf, size_t count, s64* ppos);
ssize_t proc_writescsi(file* f, const char* buf, size_t count, s64* ppos);
s64 proc_scsilseek(file* f, s64 offset, int orig);

namespace {

int hook_calls;
int hook_ino, hook_inout, hook_length;
std::string hook_written;

int hook(int ino, char* buffer, char** start, off_t offset, int length, int inout)
{
    hook_calls++;
    hook_ino = ino;
    hook_inout = inout;
    hook_length = length;
    if (inout) {
        hook_written.assign(buffer, size_t(length));
        return length;
    }
    static const char text[] = "Attached devices: none\n";
    int len = int(sizeof(text) - 1);
    if (offset >= len)
        return 0;
    std::memcpy(buffer, text, sizeof(text));
    *start = buffer + offset;
    return std::min(length, len - int(offset));
}

struct ProcScsi : ::testing::Test {
    inode ino{};
    dentry d{};
    file f{};
    char user[5000];

    void SetUp() override
    {
        ino.i_ino = 300;
        d.d_inode = &ino;
        f.f_dentry = &d;
        dispatch_scsi_info_ptr = nullptr;
        hook_calls = 0;
        std::memset(user, 0, sizeof(user));
    }
    std::string read(size_t n)
    {
        ssize_t got = proc_readscsi(&f, user, n, &f.f_pos);
        EXPECT_GE(got, 0);
        return got > 0 ? std::string(user, size_t(got)) : std::string();
    }
};

TEST_F(ProcScsi, WithoutHookTheNotPresentTextIsReadOnce)
{
    const std::string text = "No low-level scsi modules are currently present\n";
    EXPECT_EQ(read(1000), text);
    EXPECT_EQ(read(1000), "");
    f.f_pos = 3;
    EXPECT_EQ(read(10), text.substr(3, 10));
    EXPECT_EQ(read(1000), text.substr(13));
}

TEST_F(ProcScsi, ReadsGoToTheHook)
{
    dispatch_scsi_info_ptr = hook;
    EXPECT_EQ(read(1000), "Attached devices: none\n");
    EXPECT_EQ(hook_ino, 300);
    EXPECT_EQ(hook_inout, 0);
}

TEST_F(ProcScsi, Writes)
{
    std::string big(3073, 'w');
    EXPECT_EQ(proc_writescsi(&f, big.data(), big.size(), &f.f_pos), -75);  // before the hook
    EXPECT_EQ(proc_writescsi(&f, "x", 1, &f.f_pos), -65);
    dispatch_scsi_info_ptr = hook;
    EXPECT_EQ(proc_writescsi(&f, big.data(), big.size(), &f.f_pos), -75);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(proc_writescsi(&f, "scsi add", 8, &f.f_pos), 8);
    EXPECT_EQ(hook_written, "scsi add");
    EXPECT_EQ(hook_inout, 1);
}

TEST_F(ProcScsi, Seek)
{
    EXPECT_EQ(proc_scsilseek(&f, 10, 0), 10);
    EXPECT_EQ(proc_scsilseek(&f, 5, 1), 15);
    EXPECT_EQ(proc_scsilseek(&f, 0, 2), -EINVAL);
}

}  // namespace
