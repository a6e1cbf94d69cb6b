// Mounts file systems.
//   mount                              lists what is mounted (/proc/mounts)
//   mount [-r] [-t TYPE] DEVICE DIR    mounts DEVICE on DIR (TYPE ext2 by
//                                      default; -r read-only)
//   mount DIR-OR-DEVICE                mounts it as the table /etc/mounts
//                                      says ("device directory type [ro]")
// A volume the kernel refuses with EINVAL is shown with what the kernel
// logged about it.
#include "kernel_log.h"
#include "mount_flags.h"
#include "options.h"

namespace {

// The kernel's log before and after a mount call.
char log_before[KERNEL_LOG_SIZE], log_after[KERNEL_LOG_SIZE];

// A file system that refuses a volume (an inode size or a feature it does
// not support, a bad super block) says why only in the kernel's log, and
// the call fails with EINVAL: the lines it logged meanwhile are shown,
// without their level prefix.
void tell_kernel_reason(int before_len)
{
    int after_len = before_len < 0 ? -1 : read_kernel_log(log_after, KERNEL_LOG_SIZE);
    int len = 0;
    const char* text = after_len < 0 ? nullptr : logged_since(log_before, before_len, log_after, after_len, &len);
    if (!text) {
        dprintf(2, "mount: the kernel's messages (dmesg) may say why\n");
        return;
    }
    for (const char* end = text + len; text < end;) {
        const char* nl = static_cast<const char*>(memchr(text, '\n', size_t(end - text)));
        int n = int((nl ? nl : end) - text);
        if (n >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>')
            text += 3, n -= 3;
        if (n > 0)
            dprintf(2, "mount: the kernel says: %.*s\n", n, text);
        text += n + 1;
    }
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
            tell_kernel_reason(before_len);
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
