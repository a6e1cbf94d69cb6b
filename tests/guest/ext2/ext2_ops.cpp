// The guest side of the damaged-volume tests, run as the first program.
//
//   ext2-ops SCRIPT
//
// Runs the script's lines in order against an ext2 volume the host made
// and damaged, prints each call's result, and checks it against the
// result the line expects:
//
//   mount DEVICE OPTIONS [fails]   mounts DEVICE (a number) at /mnt with the
//                                  option text ("-" for none); "fails"
//                                  expects the mount to be refused
//   append PATH COUNT EXPECT       writes COUNT bytes at the end
//   write PATH OFFSET COUNT EXPECT writes COUNT bytes at OFFSET
//   read PATH OFFSET COUNT EXPECT  reads COUNT bytes at OFFSET
//   truncate PATH SIZE EXPECT
//   unlink PATH EXPECT
//   rmdir PATH EXPECT
//   rename FROM TO EXPECT
//
// EXPECT is "ok" (the whole count, or 0), "eio" (-5), "okeio" (either, or
// a short count: a write stops at a refused block), "fails" (any error) or
// "any". A mounted
// volume is unmounted at the end so that the host can judge it. Ends with
// the line "N passed, N failed" and then waits for ever.
#include "../fs_checker.h"
#include "lines.h"
#include "syscall.h"
#include "vemox.h"

extern const char checker_name[] = "ext2-ops";

namespace {

constexpr int O_RDONLY = 0, O_WRONLY = 1, O_APPEND = 0x400;
constexpr unsigned long MS_MGC = 0xC0ED0000ul;

unsigned char chunk[65536];

long number(const char*& s)
{
    char w[32];
    next_word(s, w, sizeof(w));
    return strtol(w, nullptr, 0);
}

// A call's result: the count (or 0) on success, else minus the error.
long result(long r) { return r < 0 ? -errno : r; }

void fill(long from, long n)
{
    for (long k = 0; k < n; k++)
        chunk[k] = static_cast<unsigned char>((from + k) * 13 + 5);
}

long write_at(const char* path, long offset, long count, bool append)
{
    int fd = open(path, append ? O_WRONLY | O_APPEND : O_WRONLY);
    if (fd < 0)
        return -errno;
    long r = append ? 0 : lseek(fd, offset, 0);
    if (r >= 0) {
        fill(offset, count);
        r = write(fd, chunk, size_t(count));
    }
    r = result(r);
    close(fd);
    return r;
}

long read_at(const char* path, long offset, long count)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    long r = lseek(fd, offset, 0);
    if (r >= 0)
        r = read(fd, chunk, size_t(count));
    r = result(r);
    close(fd);
    return r;
}

void expect(const char* what, const char* path, long got, long count, const char* want)
{
    printf("ext2-ops: %s %s = %ld\n", what, path, got);
    if (!strcmp(want, "ok"))
        check(got == count, what, path);
    else if (!strcmp(want, "eio"))
        check(got == -EIO, what, path);
    else if (!strcmp(want, "okeio"))
        check(got == -EIO || (got > 0 && got <= count) || got == count, what, path);
    else if (!strcmp(want, "fails"))
        check(got < 0, what, path);
    else
        check(!strcmp(want, "any"), what, path);
}

bool mounted;

void run_line(const char* s)
{
    char op[16], path[128], want[16];
    next_word(s, op, sizeof(op));
    if (!op[0] || op[0] == '#')
        return;
    if (!strcmp(op, "mount")) {
        unsigned dev = unsigned(number(s));
        char options[128], fails[16];
        next_word(s, options, sizeof(options));
        next_word(s, fails, sizeof(fails));
        unlink("/dev/ext2-test-disk");  // a script may mount several disks in turn
        mknod("/dev/ext2-test-disk", 0x6000 | 0600, dev);
        int r = mount("/dev/ext2-test-disk", "/mnt", "ext2", MS_MGC, strcmp(options, "-") ? options : nullptr);
        printf("ext2-ops: mount %s = %ld\n", options, result(r));
        mounted = r == 0;
        check(mounted == !!strcmp(fails, "fails"), "mount", options);
        // A volume mounted against the line's expectation leaves /mnt to
        // the next line's disk.
        if (mounted && !strcmp(fails, "fails"))
            mounted = umount("/mnt") != 0;
        return;
    }
    next_word(s, path, sizeof(path));
    if (!strcmp(op, "append") || !strcmp(op, "write") || !strcmp(op, "read")) {
        long offset = strcmp(op, "append") ? number(s) : 0;
        long count = number(s);
        next_word(s, want, sizeof(want));
        if (count < 0 || count > long(sizeof(chunk))) {
            check(false, "count", path);
            return;
        }
        long got = op[0] == 'r' ? read_at(path, offset, count) : write_at(path, offset, count, op[0] == 'a');
        expect(op, path, got, count, want);
    } else if (!strcmp(op, "truncate")) {
        long size = number(s);
        next_word(s, want, sizeof(want));
        expect(op, path, __syscall(NR_sys_truncate, long(path), size), 0, want);
    } else if (!strcmp(op, "unlink") || !strcmp(op, "rmdir")) {
        next_word(s, want, sizeof(want));
        expect(op, path, result(op[0] == 'u' ? unlink(path) : rmdir(path)), 0, want);
    } else if (!strcmp(op, "rename")) {
        char to[128];
        next_word(s, to, sizeof(to));
        next_word(s, want, sizeof(want));
        expect(op, path, result(rename(path, to)), 0, want);
    } else {
        check(false, "unknown operation", op);
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    char* script = argc >= 2 ? read_whole_file(argv[1]) : nullptr;
    check(script != nullptr, "read", argc >= 2 ? argv[1] : "script");
    for (char* s = script; s && *s;) {
        char* line = s;
        while (*s && *s != '\n')
            s++;
        if (*s)
            *s++ = 0;
        run_line(line);
    }
    if (mounted)
        check(umount("/mnt") == 0, "umount", "/mnt");
    sync();
    printf("%d passed, %d failed\n", passed, failed);
    for (;;)
        pause();
}
