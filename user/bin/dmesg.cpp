// Prints the kernel's message buffer; -c clears it after reading.
#include "kernel_log.h"
#include "vemox.h"

namespace {
constexpr int READ_CLEAR = 4;
}

int main(int argc, char** argv, char**)
{
    bool clear = argc == 2 && strcmp(argv[1], "-c") == 0;
    if (argc > 2 || (argc == 2 && !clear)) {
        dprintf(2, "usage: dmesg [-c]\n");
        return 2;
    }
    int size = KERNEL_LOG_SIZE;
    char* buf = static_cast<char*>(malloc(size_t(size)));
    if (!buf) {
        errno = ENOMEM;
        return report_error("malloc");
    }
    int n = clear ? syslog(READ_CLEAR, buf, size) : read_kernel_log(buf, size);
    if (n < 0)
        return report_error("syslog");
    for (int done = 0; done < n;) {
        ssize_t w = write(1, buf + done, size_t(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return report_error("write");
        done += int(w);
    }
    return 0;
}
