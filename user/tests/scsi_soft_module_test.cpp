// The software SCSI adapter loaded as a module on the installation image:
// its units appear in /proc/scsi/scsi and its disk reads back the
// adapter's pattern; the module stays while the disk is open; once
// removed, its units, its /proc/scsi files and the disk are gone; loaded
// again, it gets host number 0 again and reads the same.
#include "../sbin/modcalls.h"
#include "modload.h"
#include "proc_files.h"
#include <uapi/fcntl.h>

namespace {

constexpr const char* MODULE_PATH = "/lib/modules/kernel-boot/scsi_soft.o";
char text[8192];

const char* scsi_list()
{
    proc_files::read_text("/proc/scsi/scsi", text, sizeof(text), 200);
    return text;
}

// The adapter's data: no two sectors alike.
u8 pattern_at(unsigned i) { return u8(i * 13 + (i >> 9)); }

// Reads two sectors at sector 5 of the adapter's first disk and checks them
// against the pattern; the open descriptor, or -1.
int open_and_read_disk()
{
    int fd = open("/tmp/sda", vfs::O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return -1;
    u8 buf[1024];
    EXPECT_EQ(lseek(fd, 5 * 512, 0), 5 * 512);
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 1024);
    int wrong = 0;
    for (unsigned i = 0; i < sizeof(buf); i++)
        wrong += buf[i] != pattern_at(5 * 512 + i);
    EXPECT_EQ(wrong, 0);
    return fd;
}

// Load, check what appeared, read, check the module is held, close, unload.
void one_round(int round)
{
    EXPECT_EQ(modload(MODULE_PATH), 0);
    const char* list = scsi_list();
    EXPECT_TRUE(strstr(list, "Attached devices: \n") == list);
    EXPECT_TRUE(strstr(list, "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n  Vendor: VEMOX    Model: SOFT DISK") !=
                nullptr);
    EXPECT_TRUE(strstr(list, "Vendor: TOSHIBA  Model: CDROM XM-3401TA") != nullptr);
    EXPECT_TRUE(strstr(list, "scsi1") == nullptr);
    EXPECT_TRUE(proc_files::read_text("/proc/scsi/scsi_soft/0", text, sizeof(text)) > 0);
    EXPECT_TRUE(strstr(text, "software adapter of the test image\n") == text);

    int fd = open_and_read_disk();
    EXPECT_EQ(mod_delete("scsi_soft"), -16);
    EXPECT_TRUE(strstr(scsi_list(), "SOFT DISK") != nullptr);
    if (fd >= 0)
        close(fd);
    EXPECT_EQ(mod_delete("scsi_soft"), 0);

    EXPECT_STREQ(scsi_list(), "Attached devices: none\n");
    EXPECT_TRUE(proc_files::read_text("/proc/scsi/scsi_soft/0", text, sizeof(text)) < 0);
    EXPECT_EQ(open("/tmp/sda", vfs::O_RDONLY), -1);
    printf("scsi_soft module: round %d done\n", round);
}

}  // namespace

TEST(scsi_soft_module_loads_reads_and_unloads)
{
    REQUIRE(proc_files::proc_mounted());
    EXPECT_STREQ(scsi_list(), "Attached devices: none\n");
    mknod("/tmp/sda", 060000 | 0600, (8 << 8) | 0);
    one_round(1);
    one_round(2);
    unlink("/tmp/sda");
}

int main(int, char**, char**)
{
    int failed = run_tests();
    return failed ? 1 : 0;
}
