// Lists directories: the names in each directory named (the current one by
// default), sorted; a file named is listed as itself. -a shows names that
// begin with '.', -l shows type and permissions, links, owner, group, size
// (or device numbers), the time of the last change of the contents and the
// target of symbolic links. A symbolic link named on the command line is
// followed to the directory it leads to, except with -l, which shows the
// link itself.
#include "dates.h"
#include "sort.h"
#include "options.h"

namespace {

bool show_all, long_form;
int status;

char type_letter(unsigned mode)
{
    if (S_ISDIR(mode)) return 'd';
    if (S_ISLNK(mode)) return 'l';
    if (S_ISCHR(mode)) return 'c';
    if (S_ISBLK(mode)) return 'b';
    if (S_ISFIFO(mode)) return 'p';
    if (S_ISSOCK(mode)) return 's';
    return '-';
}

void mode_text(unsigned mode, char out[11])
{
    static const char bits[] = "rwxrwxrwx";
    out[0] = type_letter(mode);
    for (int i = 0; i < 9; i++)
        out[1 + i] = (mode & (0400 >> i)) ? bits[i] : '-';
    if (mode & S_ISUID) out[3] = (mode & 0100) ? 's' : 'S';
    if (mode & S_ISGID) out[6] = (mode & 0010) ? 's' : 'S';
    if (mode & S_ISVTX) out[9] = (mode & 0001) ? 't' : 'T';
    out[10] = 0;
}

// Prints one entry; `path` is where it is, `name` what is shown.
void show(const char* path, const char* name)
{
    if (!long_form) {
        printf("%s\n", name);
        return;
    }
    struct stat st;
    if (lstat(path, &st) < 0) {
        dprintf(2, "ls: %s: %s\n", path, strerror(errno));
        status = 1;
        return;
    }
    char mode[11];
    mode_text(st.st_mode, mode);
    char when[20];
    date_text(long(st.st_mtime), when);
    when[16] = 0;  // to the minute
    char target[256] = "";
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(path, target + 4, sizeof(target) - 5);
        if (n >= 0) {
            memcpy(target, " -> ", 4);
            target[n + 4] = 0;
        }
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        printf("%s %3u %4u %4u %4u, %3u %s %s%s\n", mode, st.st_nlink, st.st_uid, st.st_gid,
               unsigned(st.st_rdev >> 8), unsigned(st.st_rdev & 0xff), when, name, target);
    else
        printf("%s %3u %4u %4u %9lu %s %s%s\n", mode, st.st_nlink, st.st_uid, st.st_gid, st.st_size,
               when, name, target);
}

void list_directory(const char* dir, bool heading)
{
    int fd = open(dir, 0);
    if (fd < 0) {
        dprintf(2, "ls: %s: %s\n", dir, strerror(errno));
        status = 1;
        return;
    }
    char** names = nullptr;
    int count = 0, room = 0;
    static char buf[4096];
    for (;;) {
        int n = getdents(fd, buf, sizeof(buf));
        if (n < 0) {
            dprintf(2, "ls: %s: %s\n", dir, strerror(errno));
            status = 1;
            break;
        }
        if (n == 0)
            break;
        for (int off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.' && !show_all)
                continue;
            if (count == room) {
                room = room ? 2 * room : 64;
                names = static_cast<char**>(realloc(names, room * sizeof(char*)));
                if (!names) {
                    dprintf(2, "ls: out of memory\n");
                    exit(1);
                }
            }
            size_t len = strlen(d->d_name);
            names[count] = static_cast<char*>(malloc(len + 1));
            memcpy(names[count++], d->d_name, len + 1);
        }
    }
    if (!sort_strings(names, count, strcmp)) {
        dprintf(2, "ls: out of memory\n");
        exit(1);
    }
    if (heading)
        printf("%s:\n", dir);
    size_t dlen = strlen(dir);
    for (int i = 0; i < count; i++) {
        char* path = static_cast<char*>(malloc(dlen + strlen(names[i]) + 2));
        strcpy(path, dir);
        if (dlen && dir[dlen - 1] != '/')
            strcat(path, "/");
        strcat(path, names[i]);
        show(path, names[i]);
        free(path);
        free(names[i]);
    }
    free(names);
    // Closed only now: in a directory of open descriptors (/proc/PID/fd)
    // one entry is this very stream, and it must still be there when its
    // entry is shown.
    close(fd);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = bound_options(argc, argv, {{'a', &show_all}, {'l', &long_form}}, "ls [-al] [NAME...]");
    if (argc < 0)
        return 2;
    int first = 1;
    if (first == argc) {
        list_directory(".", false);
        return status;
    }
    bool many = argc - first > 1;
    for (int i = first; i < argc; i++) {
        struct stat st;
        if (lstat(argv[i], &st) < 0) {
            dprintf(2, "ls: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        struct stat target;
        bool to_directory = S_ISLNK(st.st_mode) && !long_form && stat(argv[i], &target) == 0 &&
                            S_ISDIR(target.st_mode);
        if (S_ISDIR(st.st_mode) || to_directory)
            list_directory(argv[i], many);
        else
            show(argv[i], argv[i]);
    }
    return status;
}
