// Prints the kernel's message buffer; -c clears it after reading.
#include "kernel_log.h"
#include "vemox.h"
#include "options.h"

namespace {
constexpr int READ_CLEAR = 4;
}

int main(int argc, char** argv, char**)
{
    const char usage[] = "dmesg [-c]";
    bool clear = false;
    argc = bound_options(argc, argv, {{'c', &clear}}, usage);
    if (argc < 0)
        return 2;
    if (argc > 1)
        return usage_error(usage);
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
