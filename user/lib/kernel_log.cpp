#include "kernel_log.h"
#include "vemox.h"

namespace {
constexpr int READ_ALL = 3;
// The newest bytes of the first reading, looked for in the second once
// the ring has turned over.
constexpr int MARK = 256;
}

int read_kernel_log(char* buf, int size)
{
    return syslog(READ_ALL, buf, size);
}

const char* logged_since(const char* before, int before_len, const char* after, int after_len, int* len)
{
    const char* start = nullptr;
    if (after_len >= before_len && memcmp(after, before, size_t(before_len)) == 0) {
        start = after + before_len;
    } else {
        // Older bytes fell out of the ring: the old text ends where its
        // newest bytes last appear.
        int mark = before_len < MARK ? before_len : MARK;
        for (int at = after_len - mark; at >= 0 && !start; at--)
            if (memcmp(after + at, before + before_len - mark, size_t(mark)) == 0)
                start = after + at + mark;
    }
    if (!start || start == after + after_len)
        return nullptr;
    *len = int(after + after_len - start);
    return start;
}
