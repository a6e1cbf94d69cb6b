// Arrays and a raw device over RAM disks, run as the first program:
//     /tests/ram_array
// A RAM disk holds its blocks only in the buffer cache, while an array
// and a raw device reach it through buffer heads of their own.
// - Each array this image runs is built over RAM disks 2, 3 (and 4): the
//   linear level of the family_md module where the image has that module,
//   the mirror and parity layouts where they are built in. A pattern
//   written through the array reads back byte for byte at once, after
//   BLKFLSBUF on the array, on the members directly, and after the array
//   is stopped and started again.
// - A mirror started not clean copies its first member, written before
//   the array existed, onto its second.
// - A swap area on each array: a child fills more memory than is free
//   with a pattern, so that part of it goes out through the array to RAM
//   disk blocks never written before, and reads every word back; the
//   members' contents may not be dropped meanwhile.
// - The root file system copied onto the linear array mounts there; a file
//   written on it reads back after a new mount and after a restart.
// - raw1 bound to RAM disk 5 reads what the disk holds, zeros where it was
//   never written, and what it writes reads back through itself and the
//   block device.
// - Written through raw2, a RAM disk larger than memory stops with an
//   error, and everything reported written reads back.
// Ends with "N passed, N failed" (and, as the first program, restarts the
// machine).
#include "free_memory.h"
#include "modload.h"
#include "proc_files.h"
#include "syscall.h"
#include "test.h"
#include <uapi/md_p.h>
#include <uapi/md_u.h>
#include <uapi/raw.h>
#include <uapi/reboot.h>
#include <uapi/termios.h>

namespace {

constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200;
constexpr unsigned BLKGETSIZE = 0x1260, BLKFLSBUF = 0x1261;
constexpr unsigned long MS_MGC = 0xC0ED0000ul;
constexpr unsigned DISK_ACTIVE_SYNC = 1u << MD_DISK_ACTIVE | 1u << MD_DISK_SYNC;
constexpr long CHUNK = 65536;        // bytes per read or write call
constexpr long SPAN = 4 * CHUNK;     // bytes each pattern span covers
constexpr int FIRST_MEMBER = 2;      // RAM disk 0 is the root
constexpr int RAW_DISK = 5, BIG_DISK = 6;

char* buf;  // page aligned, CHUNK bytes: raw transfers need aligned memory
const char* image;
char text[65536];

unsigned char pattern(int tag, long k) { return (unsigned char)((k * 13 + (k >> 10) * 7 + tag * 101) & 0xff); }

const char* node(const char* kind, int minor)
{
    static char path[4][24];
    static int next;
    char* p = path[next++ & 3];
    snprintf(p, sizeof(path[0]), "/tmp/%s%d", kind, minor);
    return p;
}

void make_nodes()
{
    for (int i = FIRST_MEMBER; i <= BIG_DISK; i++)
        mknod(node("ram", i), 060600, 1 << 8 | i);
    mknod("/tmp/md0", 060600, 9 << 8);
    mknod("/tmp/rawctl", 020600, RAW_MAJOR << 8);
    mknod("/tmp/raw1", 020600, RAW_MAJOR << 8 | 1);
    mknod("/tmp/raw2", 020600, RAW_MAJOR << 8 | 2);
    mkdir("/tmp/mnt", 0755);
}

// BLKFLSBUF on a RAM disk: its contents go.
long empty_disk(int minor)
{
    int fd = open(node("ram", minor), O_RDONLY);
    long r = ioctl(fd, BLKFLSBUF, 0);
    close(fd);
    return r;
}

// Writes len bytes of pattern tag at byte at: the bytes written, or the
// failure when nothing was.
long put(int fd, int tag, long at, long len)
{
    if (lseek(fd, at, 0) != at)
        return -1000;
    long done = 0;
    while (done < len) {
        long n = len - done < CHUNK ? len - done : CHUNK;
        for (long k = 0; k < n; k++)
            buf[k] = char(pattern(tag, at + done + k));
        long r = __syscall(NR_sys_write, fd, long(buf), n);
        if (r != n)
            return r >= 0 ? done + r : done ? done : r;
        done += n;
    }
    return done;
}

// Whether len bytes at byte at hold pattern tag (tag < 0: zeros); the
// first difference is printed, with how much of the span read as zeros.
bool holds(const char* what, int fd, int tag, long at, long len)
{
    if (lseek(fd, at, 0) != at) {
        printf("ram_array: %s: no seek to %ld\n", what, at);
        return false;
    }
    long bad = -1, zero_kb = 0;
    for (long done = 0; done < len; done += CHUNK) {
        long n = len - done < CHUNK ? len - done : CHUNK;
        long r = __syscall(NR_sys_read, fd, long(buf), n);
        if (r != n) {
            printf("ram_array: %s: read at %ld gave %ld\n", what, at + done, r);
            return false;
        }
        for (long kb = 0; kb < n; kb += 1024) {
            bool nul = true;
            for (long k = kb; k < kb + 1024 && k < n; k++) {
                unsigned char want = tag < 0 ? 0 : pattern(tag, at + done + k);
                if ((unsigned char)buf[k] != want && bad < 0)
                    bad = at + done + k;
                nul = nul && !buf[k];
            }
            zero_kb += nul;
        }
    }
    if (bad >= 0)
        printf("ram_array: %s: byte %ld differs first; %ld of %ld KB read as zeros\n", what, bad, zero_kb,
               len >> 10);
    return bad < 0;
}

// ---------------------------------------------------------------------------
// Arrays.

struct layout {
    const char* name;  // as /proc/mdstat lists the personality
    int level, members, chunk;
};
const layout linear = {"family_md", -1, 2, 4096};
const layout mirror = {"mirror", 1, 2, 0};
const layout parity = {"parity", 4, 3, 4096};

// Whether the image runs a layout: built in, or its module loads.
bool runs(const layout& l)
{
    char tag[32];
    snprintf(tag, sizeof(tag), "[%s]", l.name);
    if (read_file_text("/proc/mdstat", text, sizeof(text)) >= 0 && strstr(text, tag))
        return true;
    if (l.level != -1)
        return false;
    char path[96];
    snprintf(path, sizeof(path), "/lib/modules/%s/family_md.o", image);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    close(fd);
    return run_program(nullptr, "/sbin/modload", path) == 0;
}

// md0 over RAM disks 2 on: its descriptor, its size in *bytes.
int start_array(const layout& l, bool clean, long* bytes)
{
    int fd = open("/tmp/md0", O_RDWR);
    EXPECT_TRUE(fd >= 0);
    mdu_array_info_t a;
    memset(&a, 0, sizeof(a));
    a.level = l.level;
    a.nr_disks = a.raid_disks = a.active_disks = a.working_disks = l.members;
    a.state = clean ? 1 << MD_SB_CLEAN : 0;
    a.chunk_size = l.chunk;
    EXPECT_EQ(ioctl(fd, SET_ARRAY_INFO, (unsigned long)&a), 0);
    for (int i = 0; i < l.members; i++) {
        mdu_disk_info_t d = {i, 1, FIRST_MEMBER + i, i, int(DISK_ACTIVE_SYNC)};
        EXPECT_EQ(ioctl(fd, ADD_NEW_DISK, (unsigned long)&d), 0);
    }
    int param[3] = {0, 0, 0};
    EXPECT_EQ(ioctl(fd, RUN_ARRAY, (unsigned long)param), 0);
    long sectors = 0;
    EXPECT_EQ(ioctl(fd, BLKGETSIZE, (unsigned long)&sectors), 0);
    *bytes = sectors * 512;
    return fd;
}

void stop_array(int fd)
{
    EXPECT_EQ(ioctl(fd, STOP_ARRAY, 0), 0);
    close(fd);
}

void empty_members(const layout& l)
{
    for (int i = 0; i < l.members; i++)
        EXPECT_EQ(empty_disk(FIRST_MEMBER + i), 0);
}

// Where the pattern goes: the start, the middle (across the members of the
// linear level, across chunks of the others) and the end.
void spans(long size, long at[3])
{
    at[0] = 0;
    at[1] = (size / 2 - SPAN / 2) & ~4095l;
    at[2] = size - SPAN;
}

bool array_holds(const char* when, int fd, int tag, long size)
{
    long at[3];
    spans(size, at);
    bool ok = true;
    for (long a : at)
        ok = holds(when, fd, tag, a, SPAN) && ok;
    return ok;
}

// What the members themselves hold of the array's first span: the linear
// level's first member and each mirror member hold it as it is; parity's
// third member holds the XOR of the first chunk on each data member.
bool members_hold(const layout& l, int tag)
{
    bool ok = true;
    for (int i = 0; i < l.members; i++) {
        if (l.level == -1 && i > 0)
            break;
        int fd = open(node("ram", FIRST_MEMBER + i), O_RDONLY);
        if (l.level != 4) {
            ok = holds("a member read directly", fd, tag, 0, SPAN) && ok;
        } else if (i == l.members - 1) {
            bool same = read(fd, buf, 4096) == 4096;
            for (long k = 0; k < 4096 && same; k++)
                same = (unsigned char)buf[k] == (pattern(tag, k) ^ pattern(tag, 4096 + k));
            if (!same)
                printf("ram_array: the parity member does not hold the XOR of the data\n");
            ok = same && ok;
        }
        close(fd);
    }
    return ok;
}

void array_keeps_what_it_was_given(const layout& l)
{
    if (!runs(l)) {
        test_skip("the image runs no such array");
        return;
    }
    empty_members(l);
    long size = 0;
    int fd = start_array(l, true, &size);
    EXPECT_TRUE(size > 2 * SPAN);
    long at[3];
    spans(size, at);
    for (long a : at)
        EXPECT_EQ(put(fd, 1, a, SPAN), SPAN);
    EXPECT_EQ(fsync(fd), 0);
    bool now = array_holds("at once", fd, 1, size);
    EXPECT_TRUE(now);
    EXPECT_EQ(ioctl(fd, BLKFLSBUF, 0), 0);
    bool flushed = array_holds("after BLKFLSBUF on the array", fd, 1, size);
    EXPECT_TRUE(flushed);
    bool members = members_hold(l, 1);
    EXPECT_TRUE(members);
    stop_array(fd);
    fd = start_array(l, true, &size);
    bool restarted = array_holds("after a stop and a new start", fd, 1, size);
    EXPECT_TRUE(restarted);
    stop_array(fd);
    printf("ram_array: %s: at once %s, after BLKFLSBUF %s, on the members %s, after a restart %s\n", l.name,
           now ? "as written" : "LOST", flushed ? "as written" : "LOST", members ? "as written" : "LOST",
           restarted ? "as written" : "LOST");
    empty_members(l);
}

TEST(linear_array_keeps_what_it_was_given) { array_keeps_what_it_was_given(linear); }
TEST(mirror_keeps_what_it_was_given) { array_keeps_what_it_was_given(mirror); }
TEST(parity_array_keeps_what_it_was_given) { array_keeps_what_it_was_given(parity); }

// Whether md0 has a resynchronisation running.
bool resyncing()
{
    return read_file_text("/proc/mdstat", text, sizeof(text)) >= 0 && strstr(text, "resync=");
}

TEST(mirror_started_not_clean_copies_its_first_member)
{
    if (!runs(mirror)) {
        test_skip("the image runs no mirror");
        return;
    }
    empty_members(mirror);
    // The first member holds the data; the second is empty.
    int ram = open(node("ram", FIRST_MEMBER), O_RDWR);
    EXPECT_EQ(put(ram, 2, 0, SPAN), SPAN);
    EXPECT_EQ(fsync(ram), 0);
    close(ram);
    long size = 0;
    int fd = start_array(mirror, false, &size);
    // Hang guard: the copy of a few megabytes takes well under a minute.
    int waited = 0;
    for (; waited < 600 && (waited < 2 || resyncing()); waited++) {
        timespec t = {0, 100 * 1000000};
        nanosleep(&t, nullptr);
    }
    EXPECT_TRUE(!resyncing());
    bool through = holds("the mirror after its resynchronisation", fd, 2, 0, SPAN);
    EXPECT_TRUE(through);
    ram = open(node("ram", FIRST_MEMBER + 1), O_RDONLY);
    bool second = holds("the second member after the resynchronisation", ram, 2, 0, SPAN);
    EXPECT_TRUE(second);
    close(ram);
    stop_array(fd);
    printf("ram_array: mirror started not clean: through the array %s, second member %s\n",
           through ? "as written" : "LOST", second ? "a copy of the first" : "NOT A COPY");
    empty_members(mirror);
}

// ---------------------------------------------------------------------------
// Swap on an array.

constexpr unsigned SWAP_SLOTS = 1024;  // 4 MB at most, the header's slot included
constexpr long OVER_KB = 3072;         // how much more than is free the child fills

long swap_used_kb()
{
    unsigned long rec[16] = {};
    __syscall(NR_sys_sysinfo, long(rec));
    return long((rec[8] - rec[9]) >> 10);
}

unsigned word_for(unsigned long i, unsigned seed) { return unsigned(i * 2654435761ul) ^ seed; }

// A child that fills kb of memory with a pattern and reads it back. Exits
// 0 when every word is the one written, 1 when some differ, 2 without the
// memory, 3 when none of it went out to swap.
pid_t fill_and_check(const char* name, long kb)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
    const unsigned long words = (unsigned long)(kb << 10) / sizeof(unsigned), seed = 0x5a5a1234u;
    auto* w = static_cast<unsigned*>(mmap(nullptr, kb << 10, PROT_RW, MAP_PRIVATE_ANON, -1, 0));
    if (w == (void*)-1)
        _exit(2);
    for (unsigned long i = 0; i < words; i++)
        w[i] = word_for(i, seed);
    long swapped = swap_used_kb();
    unsigned long bad = 0, zero = 0;
    for (unsigned long i = 0; i < words; i++) {
        if (w[i] != word_for(i, seed)) {
            bad++;
            zero += !w[i];
        }
    }
    printf("ram_array: swap on %s: %lu of %lu words differ (%lu of them zero), %ld KB in swap while held\n", name,
           bad, words, zero, swapped);
    _exit(bad ? 1 : swapped <= 0 ? 3 : 0);
}

void swap_on_array_keeps_every_page(const layout& l)
{
    if (!runs(l)) {
        test_skip("the image runs no such array");
        return;
    }
    empty_members(l);
    long size = 0;
    int fd = start_array(l, true, &size);
    const unsigned slots = size / 4096 < long(SWAP_SLOTS) ? unsigned(size / 4096) : SWAP_SLOTS;
    memset(buf, 0, 4096);
    const unsigned header[3] = {1, slots, 0};  // version, last slot + 1, no bad slots
    memcpy(buf + 1024, header, sizeof(header));
    memcpy(buf + 4086, "SWAPSPACE2", 10);
    EXPECT_EQ(write(fd, buf, 4096), 4096);
    EXPECT_EQ(fsync(fd), 0);
    long on = __syscall(NR_sys_swapon, long("/tmp/md0"), 0);
    EXPECT_EQ(on, 0);
    if (on) {
        stop_array(fd);
        empty_members(l);
        return;
    }
    // The members hold the area's pages: their contents may not be dropped.
    long flushed = empty_disk(FIRST_MEMBER) == 0 ? 0 : -errno;
    EXPECT_EQ(flushed, -EBUSY);
    const long kb = free_kb();
    int status = -1;
    pid_t pid = fill_and_check(l.name, kb + OVER_KB);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(__syscall(NR_sys_swapoff, long("/tmp/md0")), 0);
    EXPECT_EQ(swap_used_kb(), 0);
    stop_array(fd);
    printf("ram_array: swap on %s: %ld KB free before, child status 0x%x, BLKFLSBUF on a member %ld\n", l.name, kb,
           status, flushed);
    empty_members(l);
}

TEST(swap_on_a_linear_array_keeps_every_page) { swap_on_array_keeps_every_page(linear); }
TEST(swap_on_a_mirror_keeps_every_page) { swap_on_array_keeps_every_page(mirror); }
TEST(swap_on_a_parity_array_keeps_every_page) { swap_on_array_keeps_every_page(parity); }

// ---------------------------------------------------------------------------
// A file system on the linear array: the root's, copied.

long root_fs_bytes()
{
    int fd = open("/dev/ram0", O_RDONLY);
    long blocks = -1;
    if (fd >= 0 && lseek(fd, 1024, 0) == 1024 && read(fd, buf, 1024) == 1024 &&
        (unsigned char)buf[56] == 0x53 && (unsigned char)buf[57] == 0xef)
        blocks = *reinterpret_cast<unsigned*>(buf + 4) << (10 + *reinterpret_cast<unsigned*>(buf + 24));
    close(fd);
    return blocks;
}

bool file_holds(const char* path, int tag, long len)
{
    int fd = open(path, O_RDONLY);
    bool ok = fd >= 0 && holds(path, fd, tag, 0, len);
    close(fd);
    return ok;
}

TEST(file_system_on_a_linear_array)
{
    if (!runs(linear)) {
        test_skip("the image runs no linear array");
        return;
    }
    long fs = root_fs_bytes();
    EXPECT_TRUE(fs > 0);
    empty_members(linear);
    long size = 0;
    int fd = start_array(linear, true, &size);
    if (fs > size) {
        stop_array(fd);
        test_skip("the root file system is larger than the array");
        return;
    }
    sync();
    int root = open("/dev/ram0", O_RDONLY);
    long copied = 0;
    while (copied < fs) {
        long n = read(root, buf, CHUNK);
        if (n <= 0 || write(fd, buf, n) != n)
            break;
        copied += n;
    }
    close(root);
    EXPECT_EQ(copied, fs);
    EXPECT_EQ(fsync(fd), 0);
    constexpr long FILE_BYTES = 64 * 1024;  // the root file system has little room
    EXPECT_EQ(mount("/tmp/md0", "/tmp/mnt", "ext2", MS_MGC, nullptr), 0);
    int f = open("/tmp/mnt/ram_array.data", O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(put(f, 3, 0, FILE_BYTES), FILE_BYTES);
    EXPECT_EQ(fsync(f), 0);
    close(f);
    EXPECT_EQ(umount("/tmp/mnt"), 0);
    EXPECT_EQ(mount("/tmp/md0", "/tmp/mnt", "ext2", MS_MGC, nullptr), 0);
    bool remounted = file_holds("/tmp/mnt/ram_array.data", 3, FILE_BYTES);
    EXPECT_TRUE(remounted);
    EXPECT_EQ(umount("/tmp/mnt"), 0);
    stop_array(fd);
    fd = start_array(linear, true, &size);
    EXPECT_EQ(mount("/tmp/md0", "/tmp/mnt", "ext2", MS_MGC, nullptr), 0);
    bool restarted = file_holds("/tmp/mnt/ram_array.data", 3, FILE_BYTES);
    EXPECT_TRUE(restarted);
    EXPECT_EQ(umount("/tmp/mnt"), 0);
    stop_array(fd);
    printf("ram_array: a file on the linear array: after a new mount %s, after a restart %s\n",
           remounted ? "as written" : "LOST", restarted ? "as written" : "LOST");
    empty_members(linear);
}

// ---------------------------------------------------------------------------
// Raw devices.

long bind(int raw_minor, int ram_minor)
{
    int ctl = open("/tmp/rawctl", O_RDWR);
    raw_config_request rq = {raw_minor, 1, unsigned(ram_minor)};
    long r = __syscall(NR_sys_ioctl, ctl, long(RAW_SETBIND), long(&rq));
    close(ctl);
    return r;
}

TEST(raw_device_on_a_ram_disk)
{
    EXPECT_EQ(empty_disk(RAW_DISK), 0);
    int blk = open(node("ram", RAW_DISK), O_RDWR);
    EXPECT_EQ(put(blk, 5, 2 * SPAN, SPAN), SPAN);
    EXPECT_EQ(fsync(blk), 0);
    close(blk);
    EXPECT_EQ(bind(1, RAW_DISK), 0);
    int raw = open("/tmp/raw1", O_RDWR);
    EXPECT_TRUE(raw >= 0);
    bool held = holds("raw1 over blocks the disk holds", raw, 5, 2 * SPAN, SPAN);
    EXPECT_TRUE(held);
    bool zeros = holds("raw1 over blocks never written", raw, -1, 8 * SPAN, SPAN);
    EXPECT_TRUE(zeros);
    EXPECT_EQ(put(raw, 6, 0, SPAN), SPAN);
    EXPECT_EQ(put(raw, 7, 2 * SPAN + 4096, CHUNK), CHUNK);
    bool back = holds("raw1 read after its write", raw, 6, 0, SPAN);
    EXPECT_TRUE(back);
    blk = open(node("ram", RAW_DISK), O_RDONLY);
    bool seen = holds("the block device after raw1 wrote", blk, 6, 0, SPAN) &&
                holds("the block device over cached blocks raw1 wrote", blk, 7, 2 * SPAN + 4096, CHUNK) &&
                holds("the block device around them", blk, 5, 2 * SPAN, 4096);
    EXPECT_TRUE(seen);
    close(blk);
    close(raw);
    printf("ram_array: raw1 on ram%d: what the disk holds %s, never written %s, its own writes %s, "
           "on the block device %s\n",
           RAW_DISK, held ? "read" : "LOST", zeros ? "zeros" : "NOT ZEROS", back ? "read back" : "LOST",
           seen ? "seen" : "LOST");
    EXPECT_EQ(empty_disk(RAW_DISK), 0);
}

TEST(raw_writes_beyond_memory_fail_and_keep_the_rest)
{
    int blk = open(node("ram", BIG_DISK), O_RDONLY);
    long sectors = 0;
    EXPECT_EQ(ioctl(blk, BLKGETSIZE, (unsigned long)&sectors), 0);
    close(blk);
    long disk = sectors * 512;
    if ((disk >> 10) <= free_kb()) {
        test_skip("the RAM disks are not larger than free memory");
        return;
    }
    EXPECT_EQ(bind(2, BIG_DISK), 0);
    int raw = open("/tmp/raw2", O_RDWR);
    EXPECT_TRUE(raw >= 0);
    long written = 0, last = CHUNK;
    while (written < disk && last == CHUNK) {
        last = put(raw, 8, written, CHUNK);
        if (last > 0)
            written += last;
    }
    printf("ram_array: raw2 on ram%d (%ld KB, %ld KB free): %ld KB written, then %ld\n", BIG_DISK, disk >> 10,
           free_kb(), written >> 10, last);
    EXPECT_TRUE(written < disk);
    EXPECT_TRUE(last < CHUNK);
    bool kept = holds("raw2 over what it reported written", raw, 8, 0, written);
    EXPECT_TRUE(kept);
    close(raw);
    printf("ram_array: raw2: what was reported written %s\n", kept ? "reads back" : "is LOST");
    EXPECT_EQ(empty_disk(BIG_DISK), 0);
}

}  // namespace

int main(int, char**, char**)
{
    char* area = static_cast<char*>(malloc(CHUNK + 4096));
    if (!area) {
        printf("ram_array: out of memory\n");
        return 1;
    }
    buf = reinterpret_cast<char*>((reinterpret_cast<unsigned long>(area) + 4095) & ~4095ul);
    if (!proc_files::proc_mounted())
        printf("ram_array: /proc is not mounted\n");
    image = running_image();
    printf("ram_array: %s\n", image);
    make_nodes();
    int failed = run_tests();
    // As the first program it restarts the machine, which ends the
    // emulator: a run that missed an expected line ends at once. The
    // verdict is let out of the serial port first: the restart has the
    // array driver print its own line, which would otherwise land in the
    // middle of it.
    if (getpid() == 1) {
        ioctl(1, TCSBRK, 1);
        reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    }
    return failed ? 1 : 0;
}
