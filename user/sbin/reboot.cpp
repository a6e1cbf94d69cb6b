// halt, reboot and poweroff: one program under three names. Each writes
// every changed buffer to disk and asks the kernel, through the reboot
// call, to stop the processor, restart the machine or switch it off.
#include "vemox.h"
#include <uapi/reboot.h>
#include "options.h"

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
    sync();
    if (reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(cmd), nullptr) < 0)
        return report_error("reboot");
    return 0;
}
