// Removes files. -r removes directories with everything in them; -f says
// nothing of names that do not exist (other failures are still reported).
#include "options.h"
#include "vemox.h"

namespace {

bool recursive, force;
constexpr int PATH_MAX = 1024;

int remove(char* path, int len);

// Removes what the directory `path` holds; `path` has room to PATH_MAX.
int empty_directory(char* path, int len)
{
    int fd = open(path, 0);
    if (fd < 0)
        return report_error(path);
    int status = 0;
    // Removing entries while reading the directory would shift what the
    // next read sees: read it from the start after each pass that removed
    // something, until a pass finds only "." and "..".
    for (;;) {
        char buf[1024];
        int n = getdents(fd, buf, sizeof(buf));
        if (n < 0) {
            status = report_error(path);
            break;
        }
        if (n == 0)
            break;
        bool removed = false;
        for (int at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent_record*>(buf + at);
            at += d->d_reclen;
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
                continue;
            int name_len = int(strlen(d->d_name));
            if (len + 1 + name_len >= PATH_MAX) {
                path[len] = 0;
                dprintf(2, "%s: %s/%s: %s\n", program_name, path, d->d_name, strerror(ENAMETOOLONG));
                status = 1;
                continue;
            }
            path[len] = '/';
            memcpy(path + len + 1, d->d_name, size_t(name_len) + 1);
            if (remove(path, len + 1 + name_len) == 0)
                removed = true;
            else
                status = 1;
            path[len] = 0;
        }
        if (removed && lseek(fd, 0, 0) < 0) {
            status = report_error(path);
            break;
        }
    }
    close(fd);
    return status;
}

int remove(char* path, int len)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        if (force && errno == ENOENT)
            return 0;
        return report_error(path);
    }
    if (S_ISDIR(st.st_mode)) {
        if (!recursive) {
            errno = EISDIR;
            return report_error(path);
        }
        if (empty_directory(path, len))
            return 1;
        if (rmdir(path) < 0)
            return report_error(path);
        return 0;
    }
    if (unlink(path) < 0)
        return report_error(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    const char usage[] = "rm [-r] [-f] FILE...";
    argc = bound_options(argc, argv, {{'r', &recursive}, {'R', &recursive}, {'f', &force}}, usage);
    if (argc < 0)
        return 2;
    if (argc == 1 && !force)
        return usage_error(usage);
    int status = 0;
    static char path[PATH_MAX];
    for (int i = 1; i < argc; i++) {
        int len = int(strlen(argv[i]));
        if (len >= PATH_MAX) {
            errno = ENAMETOOLONG;
            status = report_error(argv[i]);
            continue;
        }
        memcpy(path, argv[i], size_t(len) + 1);
        while (len > 1 && path[len - 1] == '/')
            path[--len] = 0;
        status |= remove(path, len);
    }
    return status;
}
