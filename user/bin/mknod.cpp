// Makes a device file or a named pipe: mknod NAME b|c MAJOR MINOR for a
// block or character device, mknod NAME p for a pipe. The numbers are
// integers in C notation from 0 to 255 (a device number has a byte each);
// the file gets mode 0666 less the umask.
#include "vemox.h"
#include "options.h"

namespace {

constexpr char USAGE[] = "mknod NAME b|c MAJOR MINOR, or mknod NAME p";

// A major or minor number, or -1 (said) when the word is none.
long device_part(const char* what, const char* word)
{
    char* end;
    long n = strtol(word, &end, 0);
    if (end == word || *end || n < 0 || n > 255) {
        dprintf(2, "mknod: invalid %s number: %s (0 to 255)\n", what, word);
        return -1;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, USAGE);
    if (argc < 0)
        return 2;
    if (argc < 3)
        return usage_error(USAGE);
    const char* type = argv[2];
    unsigned kind = strcmp(type, "b") == 0 ? S_IFBLK : strcmp(type, "c") == 0 ? S_IFCHR
                    : strcmp(type, "p") == 0 ? S_IFIFO : 0;
    if (!kind) {
        dprintf(2, "mknod: invalid type: %s (b block device, c character device, p pipe)\n", type);
        return 2;
    }
    unsigned dev = 0;
    if (kind == S_IFIFO) {
        if (argc != 3) {
            dprintf(2, "mknod: a pipe takes no device numbers\n");
            return 2;
        }
    } else {
        if (argc != 5) {
            dprintf(2, "mknod: a %s device takes a major and a minor number\n",
                    kind == S_IFBLK ? "block" : "character");
            return usage_error(USAGE);
        }
        long major = device_part("major", argv[3]), minor = device_part("minor", argv[4]);
        if (major < 0 || minor < 0)
            return 2;
        dev = unsigned(major << 8 | minor);
    }
    if (mknod(argv[1], int(kind | 0666), dev) < 0)
        return report_error(argv[1]);
    return 0;
}
