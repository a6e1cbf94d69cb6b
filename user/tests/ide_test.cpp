// The IDE tree under /proc as a program sees it, on a machine whose hda is
// on a PCI channel with a bus-master engine: the files and their texts, the
// settings and config writers, their refusal of values a setting does not
// take and of an ordinary user, and bus-master DMA switched on for hda, so that the suites after this one
// write through the engine. Runs as the superuser (from /etc/tests); says
// "skipped" without an hda.
#include "syscall.h"
#include "test.h"
#include "proc_files.h"

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2;
constexpr unsigned HDIO_GET_DMA = 0x30B, HDIO_DRIVE_CMD = 0x31F, HDIO_SET_DMA = 0x326;
constexpr int NR_setuid = 23;
constexpr int EPERM_ = 1, EACCES_ = 13, EINVAL_ = 22;

// The whole text of a /proc file, in reads of 100 bytes.
long read_text(const char* path, char* buf, long size) { return proc_files::read_text(path, buf, size, 100); }

// The result of one write of text to a /proc file: the count or -errno.
long write_text(const char* path, const char* text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    errno = 0;
    long n = write(fd, text, strlen(text));
    long r = n < 0 ? -errno : n;
    close(fd);
    return r;
}

bool have_hda()
{
    static int state = -1;
    if (state < 0) {
        char buf[64];
        state = proc_files::proc_mounted() && read_text("/proc/ide/ide0/hda/media", buf, sizeof buf) > 0;
    }
    return state;
}

// One setting's value from the settings text, or -1.
long setting(const char* text, const char* name)
{
    size_t len = strlen(name);
    for (const char* p = text; (p = strstr(p, name)) != nullptr; p++) {
        if ((p == text || p[-1] == '\n') && p[len] == ' ')
            return strtol(p + 24, nullptr, 10);
    }
    return -1;
}

int hex4(const char* p)
{
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        v = v * 16 + (c >= 'a' ? c - 'a' + 10 : c - '0');
    }
    return v;
}

char text[8192];
unsigned char args[4 + 512];

}  // namespace

TEST(tree_and_texts)
{
    if (!have_hda()) {
        printf("tree_and_texts: skipped (no hda)\n");
        return;
    }
    EXPECT_TRUE(read_text("/proc/ide/ide0/channel", text, sizeof text) > 0);
    EXPECT_STREQ(text, "0\n");
    EXPECT_TRUE(read_text("/proc/ide/ide1/channel", text, sizeof text) > 0);
    EXPECT_STREQ(text, "1\n");
    EXPECT_TRUE(read_text("/proc/ide/ide0/mate", text, sizeof text) > 0);
    EXPECT_STREQ(text, "ide1\n");
    EXPECT_TRUE(read_text("/proc/ide/ide0/model", text, sizeof text) > 0);
    EXPECT_STREQ(text, "pci\n");
    EXPECT_TRUE(read_text("/proc/ide/hda/driver", text, sizeof text) > 0);  // through the link
    EXPECT_EQ(strncmp(text, "ide-disk version ", 17), 0);
    EXPECT_TRUE(read_text("/proc/ide/drivers", text, sizeof text) > 0);
    EXPECT_TRUE(strstr(text, "ide-disk version ") != nullptr);
    char link[64] = {};
    EXPECT_EQ(readlink("/proc/ide/hda", link, sizeof link - 1), 8);
    EXPECT_STREQ(link, "ide0/hda");
    EXPECT_TRUE(read_text("/proc/ide/ide0/hda/model", text, sizeof text) > 0);
    EXPECT_STREQ(text, "QEMU HARDDISK\n");
    EXPECT_TRUE(read_text("/proc/ide/ide0/hda/capacity", text, sizeof text) > 0);
    EXPECT_TRUE(read_text("/proc/ide/ide0/hda/geometry", text, sizeof text) > 0);
    EXPECT_EQ(strncmp(text, "physical     ", 13), 0);
    EXPECT_TRUE(read_text("/proc/ide/ide0/config", text, sizeof text) > 0);
    EXPECT_EQ(strncmp(text, "pci bus 00 device 09 vid 8086 did 7010 channel 0\n86 80 10 70 ", 60), 0);
}

TEST(identify_equals_the_drive_command)
{
    if (!have_hda()) {
        printf("identify_equals_the_drive_command: skipped (no hda)\n");
        return;
    }
    int fd = open("/dev/hda", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    memset(args, 0, sizeof args);
    args[0] = 0xEC;
    args[3] = 1;
    EXPECT_EQ(ioctl(fd, HDIO_DRIVE_CMD, (unsigned long)args), 0);
    close(fd);
    int len = read_text("/proc/ide/ide0/hda/identify", text, sizeof text);
    EXPECT_EQ(len, 256 * 5);
    bool same = len == 256 * 5;
    for (int w = 0; w < 256 && same; w++) {
        int word = args[4 + 2 * w] | args[5 + 2 * w] << 8;
        same = hex4(text + 5 * w) == word && text[5 * w + 4] == (w % 8 == 7 ? '\n' : ' ');
    }
    EXPECT_TRUE(same);
}

TEST(writers_check_then_write)
{
    if (!have_hda()) {
        printf("writers_check_then_write: skipped (no hda)\n");
        return;
    }
    const char* settings = "/proc/ide/ide0/hda/settings";
    EXPECT_TRUE(read_text(settings, text, sizeof text) > 0);
    long io32 = setting(text, "io_32bit"), unmask = setting(text, "unmaskirq");
    EXPECT_TRUE(io32 >= 0 && unmask >= 0);
    // A value the drive's setting refuses fails the write with the first
    // refusal; the other items are still written.
    long dma = setting(text, "using_dma"), bswap = setting(text, "bswap");
    EXPECT_EQ(write_text(settings, "unmaskirq:1 io_32bit:9"), -EINVAL_);
    EXPECT_EQ(write_text(settings, "using_dma:5"), -EINVAL_);
    EXPECT_EQ(write_text(settings, "bswap:1"), -EPERM_);
    EXPECT_TRUE(read_text(settings, text, sizeof text) > 0);
    EXPECT_EQ(setting(text, "unmaskirq"), 1);
    EXPECT_EQ(setting(text, "io_32bit"), io32);
    EXPECT_EQ(setting(text, "using_dma"), dma);
    EXPECT_EQ(setting(text, "bswap"), bswap);
    EXPECT_EQ(write_text(settings, "unmaskirq=0"), -EINVAL_);
    char item[32];
    snprintf(item, sizeof item, "unmaskirq:%ld", unmask);
    EXPECT_EQ(write_text(settings, item), long(strlen(item)));

    // The PCI command register written with the value it has reads back;
    // a word at an odd register is refused.
    const char* config = "/proc/ide/ide0/config";
    EXPECT_TRUE(read_text(config, text, sizeof text) > 0);
    // Below the heading line, "xx " per register: 4 at 12, 5 at 15.
    const char* regs = strstr(text, "\n") + 1;
    char low[3] = {regs[12], regs[13], 0};
    char high[3] = {regs[15], regs[16], 0};
    snprintf(item, sizeof item, "P04:%s%s", high, low);
    EXPECT_EQ(write_text(config, item), 8);
    EXPECT_TRUE(read_text(config, text, sizeof text) > 0);
    EXPECT_EQ(strncmp(strstr(text, "\n") + 1 + 12, low, 2), 0);
    EXPECT_EQ(write_text(config, "P05:0005"), -EINVAL_);

    // An ordinary user is refused.
    pid_t pid = fork();
    if (pid == 0) {
        __syscall(NR_setuid, 500);
        bool ok = write_text(settings, "unmaskirq:1") == -EACCES_ && write_text(config, "R1f6:a0") == -EACCES_;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
}

// Last: DMA on for hda, for the suites that follow.
TEST(dma_switched_on)
{
    if (!have_hda()) {
        printf("dma_switched_on: skipped (no hda)\n");
        return;
    }
    int fd = open("/dev/hda", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return;
    EXPECT_EQ(ioctl(fd, HDIO_SET_DMA, 1), 0);
    long on = 0;
    EXPECT_EQ(ioctl(fd, HDIO_GET_DMA, (unsigned long)&on), 0);
    EXPECT_EQ(on, 1);
    close(fd);
    EXPECT_TRUE(read_text("/proc/ide/ide0/hda/settings", text, sizeof text) > 0);
    EXPECT_EQ(setting(text, "using_dma"), 1);
}

int main(int, char**, char**)
{
    return run_tests();
}
