// Mounts file systems.
//   mount                              lists what is mounted (/proc/mounts)
//   mount [-r] [-t TYPE] DEVICE DIR    mounts DEVICE on DIR (TYPE ext2 by
//                                      default; -r read-only)
//   mount DIR-OR-DEVICE                mounts it as the table /etc/mounts
//                                      says ("device directory type [ro]")
// A volume the kernel refuses with EINVAL is shown with what the kernel
// logged about it: the lines of its file system and device.
#include "kernel_log.h"
#include "mount_flags.h"
#include "options.h"

namespace {

// The kernel's log before and after a mount call.
char log_before[KERNEL_LOG_SIZE], log_after[KERNEL_LOG_SIZE];

constexpr unsigned CONSOLE_DEV = (5 << 8) | 1;  // /dev/console
// The level of a logged line without a level of its own, and the console's
// level when /proc does not say it: the kernel's defaults.
constexpr int DEFAULT_MESSAGE_LEVEL = 4, DEFAULT_CONSOLE_LEVEL = 7;

constexpr int MAX_OTHER_WORDS = 3;

// What a line of the refused mount names: the file system's words, and the
// device as the kernel writes it (the name of its file, "(3,64)" and
// "03:40").
struct mount_names {
    const char* fs_words[1 + MAX_OTHER_WORDS];
    const char* dev_name = nullptr;
    char dev_pair[24] = "";
    char dev_hex[8] = "";
};

// The file systems whose messages carry other words than the type's name:
// a CD's file system names itself, or only what it did not find.
constexpr struct {
    const char* type;
    const char* words[MAX_OTHER_WORDS];
} FS_WORDS[] = {{"iso9660", {"isofs", "CD-ROM format", "logical zone size"}}};

mount_names names_of(const char* device, const char* type)
{
    mount_names n = {};
    n.fs_words[0] = type;
    for (const auto& w : FS_WORDS)
        if (strcmp(type, w.type) == 0)
            memcpy(n.fs_words + 1, w.words, sizeof(w.words));
    struct stat st;
    if (stat(device, &st) == 0 && S_ISBLK(st.st_mode)) {
        const char* slash = strrchr(device, '/');
        n.dev_name = slash ? slash + 1 : device;
        unsigned major = st.st_rdev >> 8, minor = st.st_rdev & 0xff;
        snprintf(n.dev_pair, sizeof(n.dev_pair), "(%u,%u)", major, minor);
        snprintf(n.dev_hex, sizeof(n.dev_hex), "%02x:%02x", major, minor);
    }
    return n;
}

// Whether the n bytes at text hold word, ignoring case; whole, when asked:
// with no letter or digit on either side.
bool holds(const char* text, int n, const char* word, bool whole)
{
    int len = int(strlen(word));
    for (int at = 0; len && at + len <= n; at++) {
        if (strnicmp(text + at, word, size_t(len)) != 0)
            continue;
        if (!whole || ((at == 0 || !isalnum(text[at - 1])) && (at + len == n || !isalnum(text[at + len]))))
            return true;
    }
    return false;
}

// Whether the line names a device in the kernel's "(major,minor)" form
// other than the mount's own.
bool names_other_device(const char* text, int n, const mount_names& names)
{
    for (int at = 0; at < n; at++) {
        if (text[at] != '(')
            continue;
        int end = at + 1;
        while (end < n && isdigit(text[end]))
            end++;
        if (end == at + 1 || end >= n || text[end] != ',')
            continue;
        int comma = end++;
        while (end < n && isdigit(text[end]))
            end++;
        if (end == comma + 1 || end >= n || text[end] != ')')
            continue;
        int len = end + 1 - at;
        if (int(strlen(names.dev_pair)) != len || strncmp(text + at, names.dev_pair, size_t(len)) != 0)
            return true;
    }
    return false;
}

// Whether a line (without its level) is the refused mount's own: it names
// its device, or its file system and no other device. Others are what
// drivers and file systems logged meanwhile about something else.
bool concerns_mount(const char* text, int n, const mount_names& names)
{
    if (names.dev_name && (holds(text, n, names.dev_name, true) || holds(text, n, names.dev_pair, false) ||
                           holds(text, n, names.dev_hex, false)))
        return true;
    for (const char* word : names.fs_words)
        if (word && holds(text, n, word, false))
            return !names_other_device(text, n, names);
    return false;
}

// The level below which the kernel prints a message on its console
// (the first number of /proc/sys/kernel/printk).
int console_level()
{
    char text[64];
    if (read_file_text("/proc/sys/kernel/printk", text, sizeof(text)) <= 0 || !isdigit(text[0]))
        return DEFAULT_CONSOLE_LEVEL;
    return atoi(text);
}

// Whether standard error is the kernel's console, where the kernel has
// printed the lines below the console's level itself.
bool errors_on_console()
{
    struct stat st;
    return fstat(2, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == CONSOLE_DEV;
}

// A file system that refuses a volume (an inode size or a feature it does
// not support, a bad super block) says why only in the kernel's log, and
// the call fails with EINVAL: the lines of that file system and device
// logged meanwhile are shown, without their level prefix, unless the
// kernel printed them on the console these messages go to.
void tell_kernel_reason(int before_len, const char* device, const char* type)
{
    int after_len = before_len < 0 ? -1 : read_kernel_log(log_after, KERNEL_LOG_SIZE);
    int len = 0;
    const char* text = after_len < 0 ? nullptr : logged_since(log_before, before_len, log_after, after_len, &len);
    mount_names names = names_of(device, type);
    int shown_by_kernel = errors_on_console() ? console_level() : 0;
    bool found = false;
    for (const char* end = text + len; text && text < end;) {
        const char* nl = static_cast<const char*>(memchr(text, '\n', size_t(end - text)));
        int n = int((nl ? nl : end) - text);
        const char* line = text;
        text += n + 1;
        int level = DEFAULT_MESSAGE_LEVEL;
        if (n >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
            level = line[1] - '0';
            line += 3;
            n -= 3;
        }
        if (n <= 0 || !concerns_mount(line, n, names))
            continue;
        found = true;
        if (level >= shown_by_kernel)
            dprintf(2, "mount: the kernel says: %.*s\n", n, line);
    }
    if (!found)
        dprintf(2, "mount: the kernel's messages (dmesg) may say why\n");
}

int do_mount(const char* device, const char* dir, const char* type, unsigned long flags)
{
    int before_len = read_kernel_log(log_before, KERNEL_LOG_SIZE);
    if (mount(device, dir, type, flags, nullptr) < 0) {
        int error = errno;
        char what[600];
        snprintf(what, sizeof(what), "%s on %s (%s)", device, dir, type);
        errno = error;
        int status = report_error(what);
        if (error == EINVAL)
            tell_kernel_reason(before_len, device, type);
        return status;
    }
    return 0;
}

int list()
{
    int fd = open("/proc/mounts", 0);
    if (fd < 0)
        return report_error("/proc/mounts");
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        if (write(1, buf, size_t(n)) != n)
            return report_error("write");
    if (n < 0)
        return report_error("/proc/mounts");
    close(fd);
    return 0;
}

// Finds NAME as a device or a directory in /etc/mounts and mounts it.
int from_table(const char* name)
{
    static char text[4096];
    if (read_file_text("/etc/mounts", text, sizeof(text)) < 0)
        return report_error("/etc/mounts");
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (end)
            *end = 0;
        char* w[4] = {};
        int count = 0;
        for (char* p = line; *p && count < 4;) {
            while (*p == ' ' || *p == '\t')
                p++;
            if (!*p || *p == '#')
                break;
            w[count++] = p;
            while (*p && *p != ' ' && *p != '\t')
                p++;
            if (*p)
                *p++ = 0;
        }
        if (count >= 3 && (strcmp(w[0], name) == 0 || strcmp(w[1], name) == 0))
            return do_mount(w[0], w[1], w[2], table_mount_flags(count > 3 ? w[3] : nullptr));
        if (!end)
            break;
        line = end + 1;
    }
    dprintf(2, "mount: %s: not in /etc/mounts\n", name);
    return 1;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc == 1)
        return list();
    bool read_only = false;
    const char* type = nullptr;
    option_scan o;
    options_start(&o, argc, argv, "rt:", "mount [-r] [-t TYPE] DEVICE DIR, or mount DIR-OR-DEVICE, or mount");
    while (int c = next_option(&o)) {
        if (c == '?')
            return 2;
        if (c == 'r')
            read_only = true;
        else
            type = o.value;
    }
    if (o.count == 1 && !read_only && !type)
        return from_table(argv[1]);
    if (o.count != 2)
        return usage_error(o.usage);
    return do_mount(argv[1], argv[2], type ? type : "ext2", mount_flags(read_only));
}
