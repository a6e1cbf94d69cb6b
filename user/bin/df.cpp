// Shows the size and free space of mounted file systems, in 1 KB blocks:
// those named (by any path on them), or every one in /proc/mounts.
#include "vemox.h"
#include "options.h"

namespace {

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

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "df [FILE...]");
    if (argc < 0)
        return 2;
    printf("File system   1K-blocks      Used Available Use%% Mounted on\n");
    int status = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; i++)
            status |= show("-", argv[i]);
        return status;
    }
    static char text[4096];
    mount_entry mounts[128];
    int count = read_mounts(text, sizeof(text), mounts, 128);
    if (count < 0) {
        report_error("/proc/mounts");
        return show("-", "/") | 1;
    }
    for (int i = 0; i < count; i++) {
        // Pseudo file systems have no blocks to show.
        if (strcmp(mounts[i].type, "proc") != 0)
            status |= show(mounts[i].device, mounts[i].dir);
    }
    return status;
}
