// Shows the size and free space of mounted file systems, in 1 KB blocks:
// those that hold the files named, or every one in /proc/mounts.
#include "vemox.h"
#include "options.h"

namespace {

constexpr int MAX_MOUNTS = 128;

int show(const char* device, const char* dir)
{
    kstatfs s;
    if (statfs(dir, &s) < 0)
        return report_error(dir);
    // Blocks of f_bsize bytes, shown in kilobytes.
    auto kb = [&](long blocks) { return (unsigned long)blocks * (unsigned long)s.f_bsize / 1024; };
    unsigned long total = kb(s.f_blocks), free = kb(s.f_bfree), avail = kb(s.f_bavail);
    unsigned long used = total - free;
    unsigned long use = total ? (used * 100 + total - 1) / total : 0;
    printf("%-12s %9lu %9lu %9lu %3lu%% %s\n", device, total, used, avail, use, dir);
    return 0;
}

// The line of the file system that holds file: the mount whose directory
// is on the same device (the last mounted, as a later mount hides an
// earlier one). A file on no listed mount shows by its own name.
int show_holder(const char* file, const mount_entry* mounts, int count)
{
    struct stat st;
    if (stat(file, &st) < 0)
        return report_error(file);
    for (int i = count - 1; i >= 0; i--) {
        struct stat at;
        if (stat(mounts[i].dir, &at) == 0 && at.st_dev == st.st_dev)
            return show(mounts[i].device, mounts[i].dir);
    }
    return show("-", file);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "df [FILE...]");
    if (argc < 0)
        return 2;
    static char text[4096];
    mount_entry mounts[MAX_MOUNTS];
    int count = read_mounts(text, sizeof(text), mounts, MAX_MOUNTS);
    int status = 0;
    if (count < 0) {
        report_error("/proc/mounts");
        status = 1;
    }
    printf("File system   1K-blocks      Used Available Use%% Mounted on\n");
    if (argc > 1) {
        for (int i = 1; i < argc; i++)
            status |= show_holder(argv[i], mounts, count < 0 ? 0 : count);
        return status;
    }
    if (count < 0)
        return show("-", "/") | status;
    for (int i = 0; i < count; i++) {
        // Pseudo file systems have no blocks to show.
        if (strcmp(mounts[i].type, "proc") != 0)
            status |= show(mounts[i].device, mounts[i].dir);
    }
    return status;
}
