// The guest side of the ext2 tests, run as the first program.
//
//   ext2-check verify MANIFEST [DEVICE]
//       With DEVICE, mounts it read-only and makes it the root first. Each manifest line "PATH OFFSET LENGTH CRC32" (numbers in hex) names
//       a piece of a file whose bytes the host knows; the piece is read and
//       its checksum compared. Lines "size PATH SIZE" check a file's size,
//       "link PATH TARGET" a symbolic link's text.
//   ext2-check work DEVICE
//       Mounts DEVICE at /mnt and runs the write workload on it, then
//       unmounts it so that the host can check the volume.
//
// Both end with the line "N passed, N failed" and then wait for ever.
#include "../fs_checker.h"
#include "lines.h"
#include "crc32.h"
#include "syscall.h"
#include "test.h"
#include "vemox.h"
#include <uapi/stat.h>

extern const char checker_name[] = "ext2-check";

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_TRUNC = 0x200, O_APPEND = 0x400,
              O_SYNC = 0x1000;
constexpr unsigned long MS_MGC = 0xC0ED0000ul;
constexpr unsigned GETFLAGS = 0x80046601, SETFLAGS = 0x40046602, GETVERSION = 0x80047601,
                   SETVERSION = 0x40047602;
constexpr int RLIMIT_FSIZE_NR = 1;

unsigned long hex(const char*& s)
{
    while (*s == ' ')
        s++;
    unsigned long v = 0;
    for (;; s++) {
        char c = *s;
        if (c >= '0' && c <= '9')
            v = v * 16 + unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + unsigned(c - 'a' + 10);
        else
            break;
    }
    return v;
}

unsigned char chunk[65536];

// The checksum of LENGTH bytes from OFFSET, read in pieces of odd sizes so
// that reads cross block and page boundaries.
bool piece_crc(const char* path, unsigned long offset, unsigned long length, uint32_t* crc)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    if (lseek(fd, long(offset), 0) != long(offset)) {
        close(fd);
        return false;
    }
    uint32_t c = 0;
    unsigned long left = length;
    unsigned long step = 4093;
    while (left) {
        unsigned long n = left < step ? left : step;
        long r = read(fd, chunk, n);
        if (r <= 0) {
            close(fd);
            return false;
        }
        c = crc32(c, chunk, unsigned(r));
        left -= unsigned(r);
        step = step == 4093 ? 30011 : 4093;
    }
    close(fd);
    *crc = c;
    return true;
}

void verify(const char* manifest)
{
    char* text = read_whole_file(manifest);
    check(text != nullptr, "read", manifest);
    if (!text)
        return;
    char path[256], kind[16];
    for (const char* s = text; *s;) {
        const char* line = s;
        while (*s && *s != '\n')
            s++;
        if (*s)
            s++;
        const char* p = line;
        next_word(p, kind, sizeof(kind));
        if (!strcmp(kind, "size")) {
            next_word(p, path, sizeof(path));
            unsigned long want = hex(p);
            struct stat st;
            long r = __syscall(NR_sys_newlstat, long(path), long(&st));
            check(r == 0 && st.st_size == want, "size", path);
        } else if (!strcmp(kind, "link")) {
            char target[4096];
            next_word(p, path, sizeof(path));
            next_word(p, target, sizeof(target));
            char got[4096];
            long n = __syscall(NR_sys_readlink, long(path), long(got), sizeof(got));
            bool ok = n == long(strlen(target)) && !memcmp(got, target, size_t(n));
            if (!ok)
                printf("ext2-check: %s: readlink gave %ld, expected %ld\n", path, n, long(strlen(target)));
            check(ok, "link", path);
        } else if (!strcmp(kind, "count")) {
            // Names listed by getdents in small pieces, "." and ".." included.
            next_word(p, path, sizeof(path));
            long want = long(hex(p));
            int fd = open(path, O_RDONLY);
            long names = 0;
            char buf[300];
            for (;;) {
                long n = __syscall(NR_sys_getdents, fd, long(buf), sizeof(buf));
                if (n < 0)
                    printf("ext2-check: getdents %s: %ld\n", path, n);
                if (n <= 0)
                    break;
                for (long k = 0; k < n;) {
                    unsigned short reclen;
                    memcpy(&reclen, buf + k + 8, 2);
                    names++;
                    k += reclen;
                }
            }
            close(fd);
            if (names != want)
                printf("ext2-check: %s lists %ld names, expected %ld\n", path, names, want);
            check(fd >= 0 && names == want, "count", path);
        } else if (!strcmp(kind, "mmap")) {
            // The whole file through a shared read-only mapping.
            next_word(p, path, sizeof(path));
            unsigned long length = hex(p);
            uint32_t want = uint32_t(hex(p));
            int fd = open(path, O_RDONLY);
            void* m = mmap(nullptr, length, 1, 1, fd, 0);
            bool ok = fd >= 0 && (unsigned long)(m) < 0xC0000000ul;
            uint32_t got = ok ? crc32(0, static_cast<const unsigned char*>(m), length) : 0;
            if (ok)
                munmap(m, length);
            close(fd);
            check(ok && got == want, "mmap", path);
        } else if (!strcmp(kind, "data")) {
            next_word(p, path, sizeof(path));
            unsigned long offset = hex(p);
            unsigned long length = hex(p);
            uint32_t want = uint32_t(hex(p));
            uint32_t got = 0;
            bool ok = piece_crc(path, offset, length, &got) && got == want;
            if (!ok)
                printf("ext2-check: %s at %lx+%lx: crc %08x, expected %08x\n", path, offset, length, got, want);
            check(ok, "data", path);
        }
    }
    free(text);
}

// ---------------------------------------------------------------------------
// The write workload, on a volume the host made and checks afterwards.

long sys_write_at(int fd, long pos, const void* buf, unsigned long n)
{
    if (lseek(fd, pos, 0) != pos)
        return -1;
    return __syscall(NR_sys_write, fd, long(buf), long(n));
}

// Pattern bytes the host generates the same way: byte k of a file tagged t.
unsigned char pattern(unsigned tag, unsigned long k) { return (unsigned char)((k * 31 + tag * 7 + (k >> 9)) & 0xff); }

void fill(unsigned char* buf, unsigned tag, unsigned long from, unsigned long n)
{
    for (unsigned long k = 0; k < n; k++)
        buf[k] = pattern(tag, from + k);
}

bool write_pattern(const char* path, unsigned tag, unsigned long size, int extra_flags)
{
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY | extra_flags, 0644);
    if (fd < 0)
        return false;
    unsigned long done = 0;
    // Odd write sizes cross block boundaries at many offsets.
    unsigned long step = 1000;
    while (done < size) {
        unsigned long n = size - done < step ? size - done : step;
        fill(chunk, tag, done, n);
        if (write(fd, chunk, n) != long(n)) {
            close(fd);
            return false;
        }
        done += n;
        step = step == 1000 ? 7777 : 1000;
    }
    close(fd);
    return true;
}

bool compare_pattern(const char* path, unsigned tag, unsigned long size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    unsigned long done = 0;
    static unsigned char want[8192];
    bool ok = true;
    while (done < size && ok) {
        unsigned long n = size - done < sizeof(want) ? size - done : sizeof(want);
        fill(want, tag, done, n);
        ok = read(fd, chunk, n) == long(n) && !memcmp(chunk, want, n);
        done += n;
    }
    ok = ok && read(fd, chunk, 1) == 0;
    close(fd);
    return ok;
}

long file_size(const char* path)
{
    struct stat st;
    if (__syscall(NR_sys_newlstat, long(path), long(&st)))
        return -1;
    return long(st.st_size);
}

long file_blocks(const char* path)
{
    struct stat st;
    if (__syscall(NR_sys_newlstat, long(path), long(&st)))
        return -1;
    return long(st.st_blocks);
}

void many_name(char* out, int k)
{
    const char* base = "/mnt/d/name-with-some-length-";
    size_t n = strlen(base);
    memcpy(out, base, n);
    out[n] = char('0' + k / 100);
    out[n + 1] = char('0' + k / 10 % 10);
    out[n + 2] = char('0' + k % 10);
    out[n + 3] = 0;
}

void work()
{
    // Directories and names.
    check(mkdir("/mnt/d", 0755) == 0, "mkdir", "/mnt/d");
    check(mkdir("/mnt/d/sub", 0700) == 0, "mkdir", "/mnt/d/sub");
    check(mkdir("/mnt/d", 0755) == -1 && errno == EEXIST, "mkdir twice", "/mnt/d");
    check(mkdir("/mnt/gone", 0755) == 0 && rmdir("/mnt/gone") == 0, "rmdir", "/mnt/gone");
    check(write_pattern("/mnt/d/sub/in", 1, 100, 0), "create", "/mnt/d/sub/in");
    check(rmdir("/mnt/d/sub") == -1 && errno == ENOTEMPTY, "rmdir non-empty", "/mnt/d/sub");
    check(mknod("/mnt/fifo", 0x1000 | 0644, 0) == 0, "mknod fifo", "/mnt/fifo");
    check(mknod("/mnt/null", 0x2000 | 0666, (1 << 8) | 3) == 0, "mknod char", "/mnt/null");
    check(mknod("/mnt/ram", 0x6000 | 0600, (1 << 8) | 1) == 0, "mknod block", "/mnt/ram");

    // Many names: the directory grows past one block and records split.
    char name[64];
    bool many = true;
    for (int k = 0; k < 120; k++) {
        many_name(name, k);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        many = many && fd >= 0;
        close(fd);
    }
    check(many, "create many", "/mnt/d");
    bool removed = true;
    for (int k = 0; k < 120; k += 2) {
        many_name(name, k);
        removed = removed && unlink(name) == 0;
    }
    check(removed, "unlink every other", "/mnt/d");
    check(file_size("/mnt/d") > 1024, "directory grew", "/mnt/d");

    // Symbolic links: 59 bytes in the inode, 60 in a block.
    char t59[60], t60[61];
    memset(t59, 'a', 59);
    t59[59] = 0;
    memset(t60, 'b', 60);
    t60[60] = 0;
    check(symlink(t59, "/mnt/fast") == 0, "symlink 59", "/mnt/fast");
    check(symlink(t60, "/mnt/slow") == 0, "symlink 60", "/mnt/slow");
    check(file_blocks("/mnt/fast") == 0, "fast link has no blocks", "/mnt/fast");
    check(file_blocks("/mnt/slow") > 0, "slow link has a block", "/mnt/slow");
    char got[128];
    long n = __syscall(NR_sys_readlink, long("/mnt/slow"), long(got), 10);
    check(n == 10, "readlink short buffer", "/mnt/slow");
    n = __syscall(NR_sys_readlink, long("/mnt/fast"), long(got), sizeof(got));
    check(n == 59 && !memcmp(got, t59, 59), "readlink", "/mnt/fast");
    check(symlink("d/sub/in", "/mnt/rel") == 0 && compare_pattern("/mnt/rel", 1, 100), "follow", "/mnt/rel");

    // Hard links, and rename of files and directories.
    check(write_pattern("/mnt/a", 2, 5000, 0), "create", "/mnt/a");
    check(link("/mnt/a", "/mnt/a2") == 0, "link", "/mnt/a2");
    check(link("/mnt/d", "/mnt/dlink") == -1 && errno == EPERM, "link a directory", "/mnt/d");
    check(rename("/mnt/a2", "/mnt/d/a3") == 0, "rename", "/mnt/d/a3");
    check(compare_pattern("/mnt/d/a3", 2, 5000), "renamed contents", "/mnt/d/a3");
    check(mkdir("/mnt/e", 0755) == 0 && rename("/mnt/d/sub", "/mnt/e/moved") == 0, "rename directory",
          "/mnt/e/moved");
    check(compare_pattern("/mnt/e/moved/in", 1, 100), "moved contents", "/mnt/e/moved/in");
    check(mkdir("/mnt/empty", 0755) == 0 && mkdir("/mnt/e/over", 0755) == 0 &&
              rename("/mnt/empty", "/mnt/e/over") == 0,
          "rename over an empty directory", "/mnt/e/over");
    check(rename("/mnt/e", "/mnt/e/moved/x") == -1 && errno == EINVAL, "rename into itself", "/mnt/e");

    // Writes at odd offsets into holes, and across the indirect levels
    // (1 KB blocks: block 12 single, 268 double, 65804 triple).
    int fd = open("/mnt/sparse", O_CREAT | O_RDWR, 0644);
    static const long offsets[] = {0, 1000, 12 * 1024 - 5, 268 * 1024 - 7, 65804L * 1024 - 3, 70000000};
    bool ok = fd >= 0;
    for (long off : offsets) {
        fill(chunk, 3, static_cast<unsigned long>(off), 100);
        ok = ok && sys_write_at(fd, off, chunk, 100) == 100;
    }
    close(fd);
    check(ok, "sparse writes", "/mnt/sparse");
    check(file_size("/mnt/sparse") == 70000100, "sparse size", "/mnt/sparse");

    // A file through the double-indirect level, then truncated back across
    // each boundary.
    long fs[16];
    long bs = __syscall(NR_sys_statfs, long("/mnt"), long(fs)) == 0 ? fs[1] : 1024;
    long a = bs / 4;
    unsigned long big = static_cast<unsigned long>((12 + a + 20) * bs);
    check(write_pattern("/mnt/big", 4, big, 0), "write through the double indirect block", "/mnt/big");
    check(compare_pattern("/mnt/big", 4, big), "read back", "/mnt/big");
    check(__syscall(NR_sys_truncate, long("/mnt/big"), 13 * bs) == 0 && file_size("/mnt/big") == 13 * bs,
          "truncate to 13 blocks", "/mnt/big");
    check(file_blocks("/mnt/big") == 14 * bs / 512, "13 blocks and the single indirect block", "/mnt/big");
    check(__syscall(NR_sys_truncate, long("/mnt/big"), 12 * bs) == 0 && file_blocks("/mnt/big") == 12 * bs / 512,
          "truncate to 12 blocks frees the indirect block", "/mnt/big");
    check(__syscall(NR_sys_truncate, long("/mnt/big"), 5000) == 0 && compare_pattern("/mnt/big", 4, 5000),
          "truncate inside a block", "/mnt/big");
    check(__syscall(NR_sys_truncate, long("/mnt/big"), 9000) == 0, "extend by truncate", "/mnt/big");
    fd = open("/mnt/big", O_RDONLY);
    ok = lseek(fd, 5000, 0) == 5000 && read(fd, chunk, 4000) == 4000;
    for (int k = 0; k < 4000 && ok; k++)
        ok = chunk[k] == 0;
    close(fd);
    check(ok, "bytes past a truncation read as zeros", "/mnt/big");

    // Synchronous writes, and appends.
    check(write_pattern("/mnt/sync", 5, 40 * 1024 + 17, O_SYNC), "O_SYNC write", "/mnt/sync");
    check(compare_pattern("/mnt/sync", 5, 40 * 1024 + 17), "O_SYNC contents", "/mnt/sync");
    fd = open("/mnt/a", O_WRONLY | O_APPEND);
    fill(chunk, 2, 5000, 123);
    check(fd >= 0 && write(fd, chunk, 123) == 123, "append", "/mnt/a");
    close(fd);
    check(compare_pattern("/mnt/a", 2, 5123), "append contents", "/mnt/a");

    // Near 2 GB.
    fd = open("/mnt/edge", O_CREAT | O_RDWR, 0644);
    fill(chunk, 6, 0, 512);
    check(sys_write_at(fd, 0x7fffff00, chunk, 512) == 255, "write cut at 2 GB", "/mnt/edge");
    check(sys_write_at(fd, 0x7fffffff, chunk, 1) == -EFBIG, "write at 2 GB - 1", "/mnt/edge");
    close(fd);
    check(file_size("/mnt/edge") == 0x7fffffff, "size at 2 GB - 1", "/mnt/edge");
    check(__syscall(NR_sys_truncate, long("/mnt/edge"), 0) == 0, "truncate from 2 GB", "/mnt/edge");

    // The file-size limit: an append at the limit gets SIGXFSZ (ignored
    // here) and -EFBIG.
    __syscall(NR_sys_signal, 25, 1);
    long lim[2] = {5123, 5123};
    long old[2];
    __syscall(NR_sys_getrlimit, RLIMIT_FSIZE_NR, long(old));
    check(__syscall(NR_sys_setrlimit, RLIMIT_FSIZE_NR, long(lim)) == 0, "setrlimit", "FSIZE");
    fd = open("/mnt/a", O_WRONLY | O_APPEND);
    check(__syscall(NR_sys_write, fd, long(chunk), 10) == -EFBIG, "append at the limit", "/mnt/a");
    close(fd);
    __syscall(NR_sys_setrlimit, RLIMIT_FSIZE_NR, long(old));

    // Flags and version.
    fd = open("/mnt/a", O_RDONLY);
    uint32_t flags = 0x20;
    check(ioctl(fd, SETFLAGS, long(&flags)) == 0, "set append-only", "/mnt/a");
    check(open("/mnt/a", O_WRONLY) == -1 && errno == EPERM, "append-only refuses plain writes", "/mnt/a");
    uint32_t got_flags = 0;
    check(ioctl(fd, GETFLAGS, long(&got_flags)) == 0 && got_flags == 0x20, "get flags", "/mnt/a");
    flags = 0;
    check(ioctl(fd, SETFLAGS, long(&flags)) == 0, "clear flags", "/mnt/a");
    uint32_t version = 0x1234567;
    uint32_t got_version = 0;
    check(ioctl(fd, SETVERSION, long(&version)) == 0 && ioctl(fd, GETVERSION, long(&got_version)) == 0 &&
              got_version == version,
          "version", "/mnt/a");
    check(ioctl(fd, 0x1234, 0) == -1 && errno == ENOTTY, "unknown ioctl", "/mnt/a");
    close(fd);

    // fsync of a file and a directory.
    fd = open("/mnt/sync", O_RDONLY);
    check(__syscall(NR_sys_fsync, fd) == 0, "fsync", "/mnt/sync");
    close(fd);
    fd = open("/mnt/d", O_RDONLY);
    check(__syscall(NR_sys_fsync, fd) == 0, "fsync directory", "/mnt/d");
    close(fd);

    // Unlink of an open file keeps its data until the close.
    fd = open("/mnt/a", O_RDONLY);
    check(unlink("/mnt/a") == 0, "unlink open file", "/mnt/a");
    check(read(fd, chunk, 10) == 10, "read after unlink", "/mnt/a");
    close(fd);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc >= 3 && !strcmp(argv[1], "verify")) {
        // With a device the volume is mounted read-only and becomes the
        // root, so that the manifest's paths hold as they are.
        bool ok = true;
        if (argc >= 4) {
            mknod("/dev/ext2-test-disk", 0x6000 | 0600, unsigned(strtol(argv[3], nullptr, 0)));
            ok = mount("/dev/ext2-test-disk", "/mnt", "ext2", MS_MGC | 1, nullptr) == 0 &&
                 __syscall(NR_sys_chroot, long("/mnt")) == 0 && chdir("/") == 0;
            check(ok, "mount", argv[3]);
        }
        if (ok)
            verify(argv[2]);
    } else if (argc >= 3 && !strcmp(argv[1], "work")) {
        mknod("/dev/ext2-test-disk", 0x6000 | 0600, unsigned(strtol(argv[2], nullptr, 0)));
        long r = mount("/dev/ext2-test-disk", "/mnt", "ext2", MS_MGC, nullptr);
        check(r == 0, "mount", argv[2]);
        if (r == 0) {
            work();
            check(umount("/mnt") == 0, "umount", "/mnt");
        }
        sync();
    } else {
        printf("usage: ext2-check verify MANIFEST | work DEVICE\n");
        failed++;
    }
    printf("%d passed, %d failed\n", passed, failed);
    for (;;)
        pause();
}
