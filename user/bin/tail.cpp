// Prints the last lines (10 unless -n N says) of each file named, or of
// standard input.
#include "lines.h"

namespace {

int tail(const char* name, long count)
{
    int fd = open_input(name);
    if (fd < 0)
        return 1;
    // The last `count` lines, each with its newline, in a ring.
    char** ring = count ? static_cast<char**>(calloc(size_t(count), sizeof(char*))) : nullptr;
    long* lengths = count ? static_cast<long*>(calloc(size_t(count), sizeof(long))) : nullptr;
    int status = 0;
    if (count && (!ring || !lengths)) {
        errno = ENOMEM;
        status = report_error(name);
        count = 0;
    }
    line_reader r;
    line_reader_init(&r, fd);
    long seen = 0, len;
    while (char* line = next_line(&r, &len)) {
        if (!count)
            continue;
        long slot = seen++ % count;
        free(ring[slot]);
        ring[slot] = static_cast<char*>(malloc(size_t(len) + 1));
        if (!ring[slot]) {
            errno = ENOMEM;
            status = report_error(name);
            break;
        }
        memcpy(ring[slot], line, size_t(len));
        ring[slot][len] = '\n';
        lengths[slot] = len + 1;
    }
    if (len < 0)
        status = report_error(name);
    line_reader_free(&r);
    close_input(fd);
    long shown = seen < count ? seen : count;
    for (long i = seen - shown; i < seen; i++) {
        long slot = i % count;
        if (ring[slot] && write_all(1, ring[slot], size_t(lengths[slot])) < 0) {
            status = 1;
            break;
        }
    }
    for (long i = 0; i < count; i++)
        free(ring[i]);
    free(ring);
    free(lengths);
    return status;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    long count = 10;
    int files = line_count_options(argc, argv, &count, "tail [-n N] [FILE...]");
    if (files < 0)
        return 2;
    if (files == 0)
        return tail("-", count);
    int status = 0;
    for (int i = 1; i <= files; i++) {
        if (files > 1)
            printf("%s==> %s <==\n", i > 1 ? "\n" : "", argv[i]);
        status |= tail(argv[i], count);
    }
    return status;
}
