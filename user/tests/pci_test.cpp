// The PCI files as a program sees them: the device list (printed as
// "pcidev: ..." lines, which tests/guest/pci_query.py matches against what
// the emulator reports), /proc/pci's words for the chipset, and a device's
// configuration file with its privilege rules, seeks and writes.
#include "proc_files.h"

using namespace vfs;
using namespace proc_files;

namespace {

char text[8192];
char again[8192];

TEST(devices_list)
{
    REQUIRE(proc_mounted());
    long n = read_text("/proc/bus/pci/devices", text, sizeof text, 4096);
    REQUIRE(n > 0);
    // Read again in small pieces: the same text.
    EXPECT_EQ(read_text("/proc/bus/pci/devices", again, sizeof again, 7), n);
    EXPECT_STREQ(again, text);
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        printf("pcidev: %s\n", line);
        if (!end)
            break;
        line = end + 1;
    }
    // The host bridge and the PIIX3 ISA bridge of the emulated chipset.
    read_text("/proc/bus/pci/devices", text, sizeof text, 4096);
    EXPECT_TRUE(strstr(text, "0000\t80861237\t") == text);
    EXPECT_TRUE(strstr(text, "\n0008\t80867000\t") != nullptr);
}

TEST(proc_pci_words)
{
    long n = read_text("/proc/pci", text, sizeof text, 4096);
    REQUIRE(n > 0);
    EXPECT_TRUE(strncmp(text, "PCI devices found:\n", 19) == 0);
    EXPECT_TRUE(strstr(text, "  Bus  0, device   0, function  0:\n    Host bridge: Intel 82441FX Natoma (rev 2).\n") !=
                nullptr);
    EXPECT_TRUE(strstr(text, "  Bus  0, device   1, function  0:\n    ISA bridge: Intel 82371SB PIIX3 ISA (rev 0).\n") !=
                nullptr);
    EXPECT_TRUE(strstr(text, "IDE interface: Intel 82371SB PIIX3 IDE") != nullptr);
    // Every function of the board and of the added cards has its names.
    EXPECT_TRUE(strstr(text, "Unknown vendor") == nullptr);
    EXPECT_TRUE(strstr(text, "Unknown device") == nullptr);
    if (strstr(text, "Unknown "))
        printf("%s", text);
    EXPECT_TRUE(n < 4096);
}

// The host bridge's file: vendor 0x8086, device 0x1237.
const char host_file[] = "/proc/bus/pci/00/00.0";

TEST(device_file_as_root)
{
    struct stat st;
    REQUIRE(sys(NR_sys_newstat, host_file, &st) == 0);
    EXPECT_EQ(st.st_mode, 0100644);
    EXPECT_EQ(st.st_size, 256);
    long fd = sys(NR_sys_open, host_file, O_RDONLY);
    REQUIRE(fd >= 0);
    unsigned char cfg[300];
    EXPECT_EQ(sys(NR_sys_read, fd, cfg, sizeof cfg), 256);
    EXPECT_EQ(cfg[0] | cfg[1] << 8, 0x8086);
    EXPECT_EQ(cfg[2] | cfg[3] << 8, 0x1237);
    EXPECT_EQ(cfg[0x0a] | cfg[0x0b] << 8, 0x0600);
    // Unaligned pieces read the same bytes.
    unsigned char piece[16];
    EXPECT_EQ(sys(NR_sys_lseek, fd, 5, 0), 5);
    EXPECT_EQ(sys(NR_sys_read, fd, piece, 11), 11);
    EXPECT_EQ(memcmp(piece, cfg + 5, 11), 0);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 2), 256);
    EXPECT_EQ(sys(NR_sys_read, fd, piece, 4), 0);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 257, 0), -22);
    EXPECT_EQ(sys(NR_sys_lseek, fd, -300, 1), -22);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0, 7), -22);
    sys(NR_sys_close, fd);
}

TEST(device_file_write)
{
    // The ISA bridge's interrupt routing byte for PIRQA (0x60) is written
    // and restored; the write shows through a second file.
    const char* path = "/proc/bus/pci/00/01.0";
    long fd = sys(NR_sys_open, path, O_RDWR);
    REQUIRE(fd >= 0);
    unsigned char old, b;
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0x60, 0), 0x60);
    EXPECT_EQ(sys(NR_sys_read, fd, &old, 1), 1);
    unsigned char want = old == 0x0b ? 0x0a : 0x0b;
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0x60, 0), 0x60);
    EXPECT_EQ(sys(NR_sys_write, fd, &want, 1), 1);
    long fd2 = sys(NR_sys_open, path, O_RDONLY);
    EXPECT_EQ(sys(NR_sys_lseek, fd2, 0x60, 0), 0x60);
    EXPECT_EQ(sys(NR_sys_read, fd2, &b, 1), 1);
    EXPECT_EQ(b, want);
    EXPECT_EQ(sys(NR_sys_lseek, fd, 0x60, 0), 0x60);
    EXPECT_EQ(sys(NR_sys_write, fd, &old, 1), 1);
    // Writes stop at the end of configuration space.
    EXPECT_EQ(sys(NR_sys_lseek, fd, 256, 0), 256);
    EXPECT_EQ(sys(NR_sys_write, fd, &old, 1), 0);
    sys(NR_sys_close, fd2);
    sys(NR_sys_close, fd);
}

TEST(device_file_as_user)
{
    pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        if (sys(NR_sys_setuid, 1000) != 0)
            _exit(90);
        long fd = sys(NR_sys_open, host_file, O_RDONLY);
        if (fd < 0)
            _exit(91);
        unsigned char cfg[256];
        bad |= sys(NR_sys_read, fd, cfg, 256) != 64;
        bad |= (cfg[0] | cfg[1] << 8) != 0x8086;
        bad |= sys(NR_sys_lseek, fd, 63, 0) != 63;
        bad |= sys(NR_sys_read, fd, cfg, 4) != 1;
        bad |= sys(NR_sys_read, fd, cfg, 4) != 0;
        sys(NR_sys_close, fd);
        // Only the owner may write.
        bad |= sys(NR_sys_open, host_file, O_RDWR) != -13;
        _exit(bad ? 92 : 0);
    }
    REQUIRE(pid > 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int, char**, char**)
{
    int failed = run_tests();
    // The host asks the emulator for its account of the buses while this
    // program still runs.
    timespec t = {2, 0};
    nanosleep(&t, nullptr);
    return failed ? 1 : 0;
}
