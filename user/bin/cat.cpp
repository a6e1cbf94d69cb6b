// Copies the files named (standard input when none, or for "-") to standard
// output, in order.
#include "vemox.h"
#include "options.h"

namespace {

int copy(int fd, const char* name)
{
    static char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            dprintf(2, "cat: %s: %s\n", name, strerror(errno));
            return 1;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(1, buf + done, n - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                dprintf(2, "cat: write: %s\n", strerror(errno));
                return 1;
            }
            done += w;
        }
    }
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "cat [FILE...]");
    if (argc < 0)
        return 2;
    if (argc < 2)
        return copy(0, "standard input");
    int status = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-") == 0) {
            status |= copy(0, "standard input");
            continue;
        }
        int fd = open(argv[i], 0);
        if (fd < 0) {
            dprintf(2, "cat: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        status |= copy(fd, argv[i]);
        close(fd);
    }
    return status;
}
