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

extern "C" long read_fd_text(int fd, char* buf, size_t size)
{
    size_t n = 0;
    while (n + 1 < size) {
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        n += size_t(r);
    }
    buf[n] = 0;
    return long(n);
}

extern "C" long read_file_text(const char* path, char* buf, size_t size)
{
    int fd = open(path, 0);
    if (fd < 0)
        return -1;
    long n = read_fd_text(fd, buf, size);
    int error = errno;
    close(fd);
    errno = error;
    return n;
}

namespace {

// Turns the table's octal escapes (a backslash and three octal digits:
// "\040" for a space) back into the bytes they stand for, in place.
void decode_octal_escapes(char* word)
{
    char* to = word;
    for (const char* from = word; *from;) {
        if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' &&
            from[3] >= '0' && from[3] <= '7') {
            *to++ = char((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
            from += 4;
        } else {
            *to++ = *from++;
        }
    }
    *to = 0;
}

}  // namespace

int read_mounts(char* text, size_t size, mount_entry* entries, int room)
{
    if (read_file_text("/proc/mounts", text, size) < 0)
        return -1;
    int count = 0;
    // "device directory type options ..." a line.
    for (char* line = text; *line && count < room;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* words[4] = {line};  // the last: the options, after the type
        for (int k = 1; k < 4 && words[k - 1]; k++) {
            words[k] = strchr(words[k - 1], ' ');
            if (words[k])
                *words[k]++ = 0;
        }
        if (words[1] && *words[1]) {
            decode_octal_escapes(words[0]);
            decode_octal_escapes(words[1]);
            entries[count++] = {words[0], words[1], words[2] ? words[2] : words[1] + strlen(words[1])};
        }
        if (!end)
            break;
        line = end + 1;
    }
    return count;
}

extern "C" char* read_whole_file(const char* path)
{
    int fd = open(path, 0);
    if (fd < 0)
        return nullptr;
    long size = lseek(fd, 0, 2);
    lseek(fd, 0, 0);
    char* buf = static_cast<char*>(malloc(size_t(size) + 1));
    long got = 0;
    while (got < size) {
        long n = read(fd, buf + got, size_t(size - got));
        if (n <= 0)
            break;
        got += n;
    }
    buf[got] = 0;
    close(fd);
    return buf;
}

extern "C" bool find_program(const char* name, const char* dirs, char* path, size_t size)
{
    if (strchr(name, '/')) {
        if (strlen(name) >= size) {
            errno = ENAMETOOLONG;
            return false;
        }
        strcpy(path, name);
        return true;
    }
    if (!dirs)
        dirs = "/bin:/sbin";
    int error = ENOENT;
    for (const char* d = dirs;;) {
        const char* colon = strchr(d, ':');
        size_t len = colon ? size_t(colon - d) : strlen(d);
        // An empty entry is the current directory.
        int n = len ? snprintf(path, size, "%.*s/%s", int(len), d, name) : snprintf(path, size, "%s", name);
        struct stat st;
        if (n >= int(size))
            error = ENAMETOOLONG;
        else if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode))
            return true;
        if (!colon)
            break;
        d = colon + 1;
    }
    errno = error;
    return false;
}
