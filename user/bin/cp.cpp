// Copies files: cp FROM TO, or cp FROM... DIRECTORY. The copy gets the
// source's permission bits. A failed read or write (a full disk, say) is
// reported and the copy left as far as it got.
#include "vemox.h"
#include "options.h"

namespace {

constexpr int O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200;

int copy(const char* from, const char* to)
{
    struct stat st;
    if (stat(from, &st) < 0)
        return report_error(from);
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return report_error(from);
    }
    struct stat dst;
    if (stat(to, &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) {
        dprintf(2, "cp: %s and %s are the same file\n", from, to);
        return 1;
    }
    int in = open(from, 0);
    if (in < 0)
        return report_error(from);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
    if (out < 0) {
        close(in);
        return report_error(to);
    }
    int status = 0;
    static char buf[8192];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = report_error(from);
            break;
        }
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                status = report_error(to);
                break;
            }
            done += w;
        }
        if (status)
            break;
    }
    close(in);
    if (close(out) < 0 && !status)
        status = report_error(to);
    return status;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    const char usage[] = "cp FROM TO, or cp FROM... DIRECTORY";
    argc = without_options(argc, argv, usage);
    if (argc < 0)
        return 2;
    if (argc < 3)
        return usage_error(usage);
    return each_target(argc - 1, argv + 1, copy);
}
