// The guest side of the CD-ROM file-system tests, run as the first program.
//
//   iso-check SCRIPT
//
// The script, written by the host, is a list of steps, one a line:
//   mount DEV OPTIONS      mounts DEV ("-" for no options) at /mnt, read-only
//   mountfail DEV OPTIONS  the mount must fail
//   umount
//   walk                   lists /mnt recursively; the lines that follow,
//   = LINE                 each "= " and a line, are the listing expected,
//   end                    in any order
//   walkany                lists and reads everything without judging (damaged
//                          volumes: only the kernel's survival counts)
//   exists PATH / absent PATH
//   statfs BLOCKS BSIZE
//   mknod PATH NUMBER      a block device node
// A listing line: path, type (d f l c b p), permissions in octal, links,
// owner, group, size, device number, modification time, and the CRC-32 of
// a file's data or a link's text, blank-separated; names may hold any byte
// but blank and newline.
// Ends with the line "N passed, N failed" and then waits for ever.
#include "../fs_checker.h"
#include "crc32.h"
#include "syscall.h"
#include "test.h"
#include "vemox.h"
#include <uapi/stat.h>

extern const char checker_name[] = "iso-check";

namespace {

constexpr unsigned long MS_MGC = 0xC0ED0000ul;
constexpr int MAX_DEPTH = 24;

unsigned char chunk[32768];

// The CRC of a whole file, read in odd pieces; false when a read fails.
bool file_crc(const char* path, unsigned long* length, uint32_t* crc)
{
    int fd = open(path, 0);
    if (fd < 0)
        return false;
    uint32_t c = 0;
    unsigned long total = 0;
    unsigned long step = 3001;
    for (;;) {
        long r = read(fd, chunk, step);
        if (r < 0) {
            close(fd);
            return false;
        }
        if (r == 0)
            break;
        c = crc32(c, chunk, unsigned(r));
        total += unsigned(r);
        step = step == 3001 ? 20011 : 3001;
    }
    close(fd);
    *crc = c;
    *length = total;
    return true;
}

// Lines kept in one growing text, each ended by a zero byte.
struct line_list {
    char* text;
    unsigned long len, cap;
};

void add_line(line_list* l, const char* s)
{
    unsigned long n = strlen(s) + 1;
    if (l->len + n > l->cap) {
        unsigned long cap = (l->cap + n) * 2;
        char* bigger = static_cast<char*>(malloc(cap));
        if (l->len)
            memcpy(bigger, l->text, l->len);
        free(l->text);
        l->text = bigger;
        l->cap = cap;
    }
    memcpy(l->text + l->len, s, n);
    l->len += n;
}

line_list listed, expected;

void walk(const char* dir, int depth, bool judge)
{
    if (depth > MAX_DEPTH)
        return;
    int fd = open(dir, 0);
    if (fd < 0) {
        if (judge)
            check(false, "open directory", dir);
        return;
    }
    char buf[1024];
    for (;;) {
        long n = getdents(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (long k = 0; k < n;) {
            unsigned short reclen;
            memcpy(&reclen, buf + k + 8, 2);
            const char* name = buf + k + 10;
            k += reclen;
            if (!strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            char path[1024];
            snprintf(path, sizeof(path), "%s/%s", dir, name);
            struct stat st;
            if (lstat(path, &st) != 0) {
                if (judge)
                    check(false, "lstat", path);
                continue;
            }
            unsigned type = st.st_mode & 0xF000;
            char kind = type == 0x4000 ? 'd' : type == 0x8000 ? 'f' : type == 0xA000 ? 'l' : type == 0x2000 ? 'c'
                        : type == 0x6000 ? 'b' : type == 0x1000 ? 'p' : '?';
            uint32_t crc = 0;
            if (kind == 'f') {
                unsigned long got = 0;
                if (!file_crc(path, &got, &crc) || got != st.st_size) {
                    if (judge)
                        check(false, "read", path);
                }
            } else if (kind == 'l') {
                char target[1100];
                long t = readlink(path, target, sizeof(target));
                crc = t > 0 ? crc32(0, reinterpret_cast<unsigned char*>(target), unsigned(t)) : 0;
                // Following the link must not hurt either.
                struct stat ts;
                stat(path, &ts);
            }
            char line[1300];
            snprintf(line, sizeof(line), "%s %c %o %u %u %u %lu %x %ld %08x", path + 4, kind, st.st_mode & 07777,
                     unsigned(st.st_nlink), unsigned(st.st_uid), unsigned(st.st_gid), (unsigned long)(st.st_size),
                     unsigned(st.st_rdev), long(st.st_mtime), crc);
            add_line(&listed, line);
            if (kind == 'd')
                walk(path, depth + 1, judge);
        }
    }
    close(fd);
}

bool holds(const line_list& l, const char* line)
{
    for (unsigned long k = 0; k < l.len; k += strlen(l.text + k) + 1)
        if (!strcmp(l.text + k, line))
            return true;
    return false;
}

// Lines of one list missing from the other, each reported; true when none.
bool all_held(const line_list& from, const line_list& in, const char* what)
{
    bool ok = true;
    for (unsigned long k = 0; k < from.len; k += strlen(from.text + k) + 1)
        if (!holds(in, from.text + k)) {
            printf("iso-check: %s: %s\n", what, from.text + k);
            ok = false;
        }
    return ok;
}

void run(char* script)
{
    bool collecting = false;
    for (char* s = script; *s;) {
        char* line = s;
        while (*s && *s != '\n')
            s++;
        if (*s)
            *s++ = 0;
        if (collecting) {
            if (line[0] == '=' && line[1] == ' ') {
                add_line(&expected, line + 2);
                continue;
            }
            // "end": compare both ways.
            collecting = false;
            listed.len = 0;
            walk("/mnt", 0, true);
            bool ok = all_held(listed, expected, "listed but not expected");
            ok = all_held(expected, listed, "expected but not listed") && ok;
            check(ok, "listing", "/mnt");
            expected.len = 0;
            continue;
        }
        char* arg = line;
        while (*arg && *arg != ' ')
            arg++;
        if (*arg)
            *arg++ = 0;
        char* arg2 = arg;
        while (*arg2 && *arg2 != ' ')
            arg2++;
        if (*arg2)
            *arg2++ = 0;
        if (!strcmp(line, "mount") || !strcmp(line, "mountfail")) {
            const char* opts = strcmp(arg2, "-") ? arg2 : nullptr;
            long r = mount(arg, "/mnt", "iso9660", MS_MGC | 1, opts);
            bool want = !strcmp(line, "mount");
            if ((r == 0) != want)
                printf("iso-check: mount %s %s gave %ld\n", arg, arg2, r);
            check((r == 0) == want, line, arg2);
        } else if (!strcmp(line, "umount")) {
            check(umount("/mnt") == 0, "umount", "/mnt");
        } else if (!strcmp(line, "walk")) {
            collecting = true;
        } else if (!strcmp(line, "walkany")) {
            listed.len = 0;
            walk("/mnt", 0, false);
            check(true, "walk", "/mnt");
        } else if (!strcmp(line, "exists") || !strcmp(line, "absent")) {
            struct stat st;
            bool there = lstat(arg, &st) == 0;
            check(there == !strcmp(line, "exists"), line, arg);
        } else if (!strcmp(line, "statfs")) {
            kstatfs sf;
            long r = statfs("/mnt", &sf);
            long blocks = strtol(arg, nullptr, 0), bsize = strtol(arg2, nullptr, 0);
            if (r || sf.f_blocks != blocks || sf.f_bsize != bsize || sf.f_type != 0x9660)
                printf("iso-check: statfs gave %ld: %ld blocks of %ld\n", r, long(sf.f_blocks), long(sf.f_bsize));
            check(r == 0 && sf.f_blocks == blocks && sf.f_bsize == bsize && sf.f_type == 0x9660 && sf.f_bfree == 0,
                  "statfs", "/mnt");
        } else if (!strcmp(line, "mknod")) {
            mknod(arg, 0x6000 | 0600, unsigned(strtol(arg2, nullptr, 0)));
        }
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    char* script = argc >= 2 ? read_whole_file(argv[1]) : nullptr;
    check(script != nullptr, "read script", argc >= 2 ? argv[1] : "(none)");
    if (script)
        run(script);
    printf("%d passed, %d failed\n", passed, failed);
    for (;;)
        pause();
}
