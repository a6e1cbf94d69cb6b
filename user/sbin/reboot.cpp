// halt, reboot and poweroff: one program under three names. Each first
// takes the file systems off their disks as a shutdown does, so that none
// is left marked in use: it unmounts every file system /proc/mounts lists,
// the last mounted first (so a mount inside another goes before it),
// remounts one still in use read-only, and remounts the root read-only
// last. Then it writes every changed buffer to disk and asks the kernel,
// through the reboot call, to stop the processor, restart the machine or
// switch it off. A file system it cannot take off is named, and the
// machine goes down all the same.
#include "mount_flags.h"
#include <uapi/reboot.h>
#include "options.h"

namespace {

constexpr int MAX_MOUNTS = 128;

// Remounts the file system mounted on dir read-only: what is left of a
// busy one, and of the root, which cannot be unmounted. Without the right
// to, the reboot call is refused too, and says so.
void remount_read_only(const char* dir)
{
    if (mount(nullptr, dir, nullptr, mount_flags(true) | MS_REMOUNT, nullptr) < 0 && errno != EPERM)
        report_error(dir);
}

void take_off_file_systems()
{
    static char text[4096 + 1];
    mount_entry mounts[MAX_MOUNTS];
    int count = read_mounts(text, sizeof(text), mounts, MAX_MOUNTS);
    if (count < 0) {
        report_error("/proc/mounts");
        count = 0;
    }
    // Mount points given relative were named from the root; and this
    // process's own directory must not keep a file system busy.
    chdir("/");
    for (int i = count - 1; i >= 0; i--) {
        const char* dir = mounts[i].dir;
        if (strcmp(dir, "/") == 0)
            continue;
        if (umount(dir) == 0)
            continue;
        if (errno == EBUSY) {
            remount_read_only(dir);
            continue;
        }
        if (errno == EPERM)
            return;  // not the administrator: the reboot call says so
        report_error(dir);
    }
    remount_read_only("/");
}

}  // namespace

int main(int argc, char** argv, char**)
{
    unsigned cmd;
    if (strcmp(program_name, "halt") == 0) {
        cmd = REBOOT_CMD_HALT;
    } else if (strcmp(program_name, "poweroff") == 0) {
        cmd = REBOOT_CMD_POWER_OFF;
    } else if (strcmp(program_name, "reboot") == 0) {
        cmd = REBOOT_CMD_RESTART;
    } else {
        dprintf(2, "%s: call me halt, reboot or poweroff\n", program_name);
        return 2;
    }
    argc = without_options(argc, argv, program_name);
    if (argc != 1)
        return argc < 0 ? 2 : usage_error(program_name);
    take_off_file_systems();
    sync();
    if (reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(cmd), nullptr) < 0)
        return report_error("reboot");
    return 0;
}
