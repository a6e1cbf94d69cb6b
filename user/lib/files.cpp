// File helpers the small programs share.
#include "vemox.h"

extern "C" int each_target(int count, char** names, int (*act)(const char* from, const char* to))
{
    const char* last = names[count - 1];
    struct stat st;
    if (stat(last, &st) < 0 || !S_ISDIR(st.st_mode)) {
        if (count > 2) {
            errno = ENOTDIR;
            return report_error(last);
        }
        return act(names[0], last);
    }
    int status = 0;
    for (int i = 0; i < count - 1; i++) {
        // The last name of FROM, without trailing slashes.
        const char* from = names[i];
        size_t end = strlen(from);
        while (end > 1 && from[end - 1] == '/')
            end--;
        size_t start = end;
        while (start > 0 && from[start - 1] != '/')
            start--;
        char to[1024];
        if (snprintf(to, sizeof(to), "%s/%.*s", last, int(end - start), from + start) >=
            int(sizeof(to))) {
            errno = ENAMETOOLONG;
            status = report_error(from);
            continue;
        }
        status |= act(from, to);
    }
    return status;
}

extern "C" long read_file_text(const char* path, char* buf, size_t size)
{
    int fd = open(path, 0);
    if (fd < 0)
        return -1;
    size_t n = 0;
    while (n + 1 < size) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        if (r == 0)
            break;
        n += size_t(r);
    }
    close(fd);
    buf[n] = 0;
    return long(n);
}
