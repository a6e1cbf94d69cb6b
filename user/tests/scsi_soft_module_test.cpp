// The software SCSI adapter loaded as a module on the installation image:
// its units appear in /proc/scsi/scsi and its disk reads back the
// adapter's pattern; the module stays while the disk is open; once
// removed, its units, its /proc/scsi files and the disk are gone; loaded
// again, it gets host number 0 again and reads the same. A write it
// refuses leaves the disk readable.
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

// Whether count bytes at byte offset at of the disk, read through fd, are
// the adapter's pattern.
bool reads_pattern(int fd, unsigned at, unsigned count)
{
    static u8 buf[4096];
    if (count > sizeof(buf) || lseek(fd, at, 0) != long(at) || read(fd, buf, count) != long(count))
        return false;
    for (unsigned i = 0; i < count; i++)
        if (buf[i] != pattern_at(at + i))
            return false;
    return true;
}

// Reads two sectors at sector 5 of the adapter's first disk and checks them
// against the pattern; the open descriptor, or -1.
int open_and_read_disk()
{
    int fd = open("/tmp/sda", vfs::O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    if (fd < 0)
        return -1;
    EXPECT_TRUE(reads_pattern(fd, 5 * 512, 1024));
    return fd;
}

// The adapter answers READ(10) only: a write to its disk is refused with
// ILLEGAL REQUEST, and the disk reads on as before (the refused sectors
// hold what they held, and sectors not read yet come from the adapter),
// rather than every read failing until the module is loaded again.
void refused_write_then_reads(int fd)
{
    int w = open("/tmp/sda", vfs::O_WRONLY);
    EXPECT_TRUE(w >= 0);
    if (w < 0)
        return;
    static u8 junk[1024];
    memset(junk, 0x5a, sizeof(junk));
    // Buffered as for any block device: fsync writes it out, and the
    // adapter refuses it then.
    EXPECT_EQ(write(w, junk, sizeof(junk)), long(sizeof(junk)));
    fsync(w);
    close(w);
    EXPECT_TRUE(reads_pattern(fd, 0, 1024));
    EXPECT_TRUE(reads_pattern(fd, 40 * 512, 4096));
    EXPECT_TRUE(reads_pattern(fd, 5 * 512, 1024));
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
    if (fd >= 0 && round == 1)
        refused_write_then_reads(fd);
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
