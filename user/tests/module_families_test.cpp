// Modules of every family link against the running image's exports, load,
// work and are removed: a /proc entry, a character set, a protocol family,
// a block driver, an IDE subdriver, a firewall and a RAID personality (run
// on two RAM disks). First /proc/ksyms is compared with the export table
// the image was checked against at build time.
#include "../sbin/modcalls.h"
#include "loopback.h"
#include "modload.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>
#include <uapi/md_p.h>
#include <uapi/md_u.h>

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2;
constexpr unsigned MSG_DONTWAIT = 0x40;
constexpr unsigned BLKGETSIZE = 0x1260;

const char* image;
char text[65536];

// Loads the module built for this image.
bool load(const char* module)
{
    char path[96];
    snprintf(path, sizeof(path), "/lib/modules/%s/%s.o", image, module);
    int status = run_program(nullptr, "/sbin/modload", path);
    if (status)
        printf("module-families: %s did not load (status %d)\n", path, status);
    return status == 0;
}

bool file_has(const char* path, const char* what)
{
    return read_file_text(path, text, sizeof(text)) >= 0 && strstr(text, what);
}

// Every name of the image's table is in /proc/ksyms with a version suffix
// (or none, for the register-argument routines and the marker), and
// /proc/ksyms holds nothing else.
TEST(proc_ksyms_holds_the_export_table)
{
    static char table[65536], ksyms[65536];
    char path[96];
    snprintf(path, sizeof(path), "/lib/modules/%s/exports", image);
    EXPECT_TRUE(read_file_text(path, table, sizeof(table)) > 0);
    long n = read_file_text("/proc/ksyms", ksyms, sizeof(ksyms));
    EXPECT_TRUE(n > 0 && n < long(sizeof(ksyms)) - 1);
    int wanted = 0, found = 0, lines = 0;
    for (char* p = table; *p;) {
        char* end = strchr(p, '\n');
        if (!end)
            break;
        *end = 0;
        // " name_R" (versioned) or " name\n" (plain) after the value.
        char versioned[80], plain[80];
        snprintf(versioned, sizeof(versioned), " %s_R", p);
        snprintf(plain, sizeof(plain), " %s\n", p);
        wanted++;
        if (strstr(ksyms, versioned) || strstr(ksyms, plain))
            found++;
        else
            printf("module-families: %s is not in /proc/ksyms\n", p);
        p = end + 1;
    }
    for (const char* p = ksyms; *p; p++)
        lines += *p == '\n';
    EXPECT_EQ(found, wanted);
    EXPECT_EQ(lines, wanted);
}

TEST(proc_entry)
{
    EXPECT_TRUE(load("family_proc"));
    EXPECT_TRUE(file_has("/proc/family_proc", "family_proc: registered\n"));
    EXPECT_EQ(mod_delete("family_proc"), 0);
    EXPECT_ERRNO(open("/proc/family_proc", O_RDONLY), ENOENT);
}

TEST(character_set)
{
    // The module checks the registry from its start routine and refuses
    // to load when a lookup does not find its table.
    EXPECT_TRUE(load("family_nls"));
    EXPECT_EQ(mod_delete("family_nls"), 0);
}

TEST(protocol_family)
{
    constexpr int FAMILY = 30, SOCK_DGRAM = 2;
    // The reverse-ARP and frame-relay commands of an IPv4 socket: the
    // module's hooks answer them (1 and 2) while it is loaded.
    constexpr unsigned REVERSE_ARP = 0x8960, FRAME_RELAY = 0x8980;
    int inet = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    EXPECT_TRUE(load("family_pf"));
    EXPECT_EQ(ioctl(inet, REVERSE_ARP, (unsigned long)&ifr), 1);
    EXPECT_EQ(ioctl(inet, FRAME_RELAY, (unsigned long)&ifr), 2);
    int fd = socket(FAMILY, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd >= 0);
    if (fd >= 0) {
        sockaddr a = {};
        a.sa_family = FAMILY;
        // Every operation is the default one: refused.
        EXPECT_ERRNO(bind(fd, &a, sizeof(a)), EOPNOTSUPP);
        close(fd);
    }
    EXPECT_EQ(mod_delete("family_pf"), 0);
    // A family nobody registered is refused as an invalid argument.
    EXPECT_ERRNO(socket(FAMILY, SOCK_DGRAM, 0), EINVAL);
    // Without the hooks the frame-relay commands find no package and the
    // reverse-ARP ones go to the interface commands, which refuse them.
    EXPECT_ERRNO(ioctl(inet, FRAME_RELAY, (unsigned long)&ifr), ENOPKG);
    EXPECT_ERRNO(ioctl(inet, REVERSE_ARP, (unsigned long)&ifr), EINVAL);
    close(inet);
}

TEST(block_driver)
{
    // The start routine queues a buffer with make_request and checks it.
    EXPECT_TRUE(load("family_blk"));
    EXPECT_TRUE(file_has("/proc/devices", " 60 family_blk\n"));
    EXPECT_EQ(mod_delete("family_blk"), 0);
    EXPECT_TRUE(!file_has("/proc/devices", "family_blk"));
}

TEST(ide_subdriver)
{
    EXPECT_TRUE(load("family_ide"));
    EXPECT_EQ(mod_delete("family_ide"), 0);
}

TEST(firewall)
{
    bring_up_loopback();
    int rx = socket(AF_INET, 2, 0), tx = socket(AF_INET, 2, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = u16(7999 >> 8 | (7999 & 0xff) << 8);
    to.sin_addr = 0x0100007F;
    EXPECT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    // Only images with firewall chains consult the registry on input.
    int probe = open("/proc/net/ip_fwchains", O_RDONLY);
    bool chains = probe >= 0;
    if (probe >= 0)
        close(probe);
    char buf[16];
    EXPECT_TRUE(load("family_fw"));
    EXPECT_EQ(sendto(tx, "blocked", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 7);
    if (chains)
        EXPECT_ERRNO(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
    else
        EXPECT_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 7);
    EXPECT_EQ(mod_delete("family_fw"), 0);
    EXPECT_EQ(sendto(tx, "passed", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 6);
    EXPECT_EQ(recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 6);
    close(rx);
    close(tx);
}

// The blocks the test personality sent to each member so far, from its
// /proc/mdstat status; false when the line is not there.
bool mapped_blocks(long* first, long* second)
{
    if (read_file_text("/proc/mdstat", text, sizeof(text)) < 0)
        return false;
    const char* p = strstr(text, "blocks mapped: ");
    if (!p)
        return false;
    char* end;
    *first = strtol(p + 15, &end, 10);
    while (*end == ' ')
        end++;
    *second = strtol(end, &end, 10);
    return true;
}

// The linear level over two RAM disks: the array is as large as both
// members, its first block goes to the first member and the block at the
// first member's size to the second.
TEST(raid_personality)
{
    EXPECT_EQ(mknod("/tmp/ram2", 060600, 1 << 8 | 2), 0);
    EXPECT_EQ(mknod("/tmp/ram3", 060600, 1 << 8 | 3), 0);
    EXPECT_EQ(mknod("/tmp/md0", 060600, 9 << 8), 0);
    EXPECT_TRUE(load("family_md"));
    int fd = open("/tmp/md0", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    mdu_array_info_t a;
    memset(&a, 0, sizeof(a));
    a.level = -1;
    a.nr_disks = a.raid_disks = a.active_disks = a.working_disks = 2;
    a.state = 1 << MD_SB_CLEAN;
    a.chunk_size = 4096;
    EXPECT_EQ(ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a), 0);
    for (int i = 0; i < 2; i++) {
        mdu_disk_info_t d = {i, 1, 2 + i, i, int(1u << MD_DISK_ACTIVE | 1u << MD_DISK_SYNC)};
        EXPECT_EQ(ioctl(fd, ADD_NEW_DISK, (unsigned long)&d), 0);
    }
    int param[3] = {0, 0, 0};
    EXPECT_EQ(ioctl(fd, RUN_ARRAY, (unsigned long)param), 0);
    long first = -1, second = -1;
    EXPECT_TRUE(mapped_blocks(&first, &second));
    long sectors = 0, member_sectors = 0;
    EXPECT_EQ(ioctl(fd, BLKGETSIZE, (unsigned long)&sectors), 0);
    int ram = open("/tmp/ram2", O_RDONLY);
    EXPECT_EQ(ioctl(ram, BLKGETSIZE, (unsigned long)&member_sectors), 0);
    close(ram);
    // Each member gives its size less the 64 KB superblock room.
    EXPECT_EQ(sectors, 2 * (member_sectors - 128));
    long member = sectors / 2 * 512;

    static char block[1024];
    memset(block, 'a', sizeof(block));
    EXPECT_EQ(write(fd, block, sizeof(block)), long(sizeof(block)));
    EXPECT_EQ(fsync(fd), 0);
    long first1 = -1, second1 = -1;
    EXPECT_TRUE(mapped_blocks(&first1, &second1));
    EXPECT_TRUE(first1 > first);
    EXPECT_EQ(second1, second);

    EXPECT_EQ(lseek(fd, member, 0), member);
    EXPECT_EQ(write(fd, block, sizeof(block)), long(sizeof(block)));
    EXPECT_EQ(fsync(fd), 0);
    long first2 = -1, second2 = -1;
    EXPECT_TRUE(mapped_blocks(&first2, &second2));
    EXPECT_EQ(first2, first1);
    EXPECT_TRUE(second2 > second1);

    EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), 0);
    close(fd);
    EXPECT_EQ(mod_delete("family_md"), 0);
    unlink("/tmp/ram2");
    unlink("/tmp/ram3");
    unlink("/tmp/md0");
}

}  // namespace

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("module-families: /proc is not mounted\n");
    image = running_image();
    printf("module-families: %s\n", image);
    return run_tests() ? 1 : 0;
}
