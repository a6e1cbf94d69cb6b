// Prints the first lines (10 unless -n N says) of each file named, or of
// standard input.
#include "lines.h"

namespace {

int head(const char* name, long count)
{
    int fd = open_input(name);
    if (fd < 0)
        return 1;
    line_reader r;
    line_reader_init(&r, fd);
    int status = 0;
    long len;
    for (long n = 0; n < count; n++) {
        char* line = next_line(&r, &len);
        if (!line) {
            if (len < 0)
                status = report_error(name);
            break;
        }
        line[len] = '\n';  // one write for the line and its newline
        if (write_all(1, line, size_t(len) + 1) < 0) {
            status = 1;
            break;
        }
    }
    line_reader_free(&r);
    close_input(fd);
    return status;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    long count = 10;
    int files = line_count_options(argc, argv, &count, "head [-n N] [FILE...]");
    if (files < 0)
        return 2;
    if (files == 0)
        return head("-", count);
    int status = 0;
    for (int i = 1; i <= files; i++) {
        if (files > 1)
            printf("%s==> %s <==\n", i > 1 ? "\n" : "", argv[i]);
        status |= head(argv[i], count);
    }
    return status;
}
