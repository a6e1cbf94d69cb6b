// Power management as a program sees it, against the loader's scripted
// firmware (tests/guest/apm-script.txt): /proc/apm follows the script's
// status, requests reach a reader of /dev/apm, a delayed standby keeps the
// firmware hearing "busy", a suspend request just after a resume is
// ignored, the privilege and argument rules of the device; at the end the
// program powers the machine off, which ends the emulator.
#include "proc_files.h"
#include <uapi/reboot.h>

using namespace vfs;
using namespace proc_files;

namespace {

constexpr unsigned long APM_IOC_STANDBY = 0x4101, APM_IOC_SUSPEND = 0x4102;
constexpr int O_NONBLOCK = 0x800;

void proc_apm(char* line, long size) { read_text("/proc/apm", line, size); }

long apm_fd = -1;
bool power_off_only;
// Run as "apm firmware": the loader connected the firmware's own interface,
// which reports a fixed status, sends no events and cannot power off.
bool firmware_mode;

void firmware_status()
{
    char line[128];
    proc_apm(line, sizeof line);
    printf("apm: %s", line);
    EXPECT_STREQ(line, "1.13 1.2 0x03 0x01 0xff 0x80 -1% -1 ?\n");
    long fd = sys(NR_sys_open, "/dev/apm", O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(fd >= 0);
    unsigned short e;
    EXPECT_EQ(sys(NR_sys_read, fd, &e, 2), -11);
    sys(NR_sys_close, fd);
}

// The next event, waiting for it.
int next_event()
{
    unsigned short e = 0;
    long n = sys(NR_sys_read, apm_fd, &e, 2);
    return n == 2 ? e : int(-n);
}

TEST(device_and_status)
{
    REQUIRE(proc_mounted());
    struct stat st;
    if (sys(NR_sys_newstat, "/proc/apm", &st) != 0) {
        printf("device_and_status: skipped (no power-management firmware)\n");
        return;
    }
    if (sys(NR_sys_newstat, "/dev/apm", &st) != 0)
        sys(NR_sys_mknod, "/dev/apm", 020644, (10 << 8) | 134);
    if (firmware_mode) {
        firmware_status();
        return;
    }
    char line[128];
    apm_fd = sys(NR_sys_open, "/dev/apm", O_RDONLY);
    if (apm_fd == -19) {
        // More than one processor: only /proc/apm and power-off, and the
        // firmware is not asked for the status.
        proc_apm(line, sizeof line);
        printf("apm: %s", line);
        EXPECT_STREQ(line, "1.13 1.2 0x03 0xff 0xff 0xff -1% -1 ?\n");
        power_off_only = true;
        apm_fd = -1;
        return;
    }
    REQUIRE(apm_fd >= 0);
    char small[1];
    EXPECT_EQ(sys(NR_sys_read, apm_fd, small, 1), -22);
    EXPECT_EQ(sys(NR_sys_ioctl, apm_fd, 0x4199, 0), -22);
    // The first event of the script: the status changed with it.
    EXPECT_EQ(next_event(), 6);
    proc_apm(line, sizeof line);
    printf("apm: %s", line);
    EXPECT_STREQ(line, "1.13 1.2 0x03 0x00 0x01 0x02 20% 600 sec\n");
    // Nothing more queued: a non-blocking read says so.
    long nb = sys(NR_sys_open, "/dev/apm", O_RDONLY | O_NONBLOCK);
    unsigned short e;
    EXPECT_EQ(sys(NR_sys_read, nb, &e, 2), -11);
    sys(NR_sys_close, nb);
}

TEST(standby_after_a_delay)
{
    if (apm_fd < 0) {
        printf("standby_after_a_delay: skipped\n");
        return;
    }
    EXPECT_EQ(next_event(), 1);
    // Holding the request for eight seconds: the firmware hears "busy"
    // every fifth second.
    timespec t = {8, 0};
    nanosleep(&t, nullptr);
    EXPECT_EQ(sys(NR_sys_ioctl, apm_fd, APM_IOC_STANDBY, 0), 0);
}

TEST(suspend_request_bounce)
{
    if (apm_fd < 0) {
        printf("suspend_request_bounce: skipped\n");
        return;
    }
    // The resume, then the user suspend request; the system suspend request
    // the script sends one second after the resume is not delivered.
    EXPECT_EQ(next_event(), 3);
    EXPECT_EQ(next_event(), 10);
    // An ordinary user may read events but not confirm them.
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_sys_setuid, 1000) != 0)
            _exit(90);
        long fd = sys(NR_sys_open, "/dev/apm", O_RDONLY);
        if (fd < 0)
            _exit(91);
        _exit(sys(NR_sys_ioctl, fd, APM_IOC_SUSPEND, 0) == -1 ? 0 : 92);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sys(NR_sys_ioctl, apm_fd, APM_IOC_SUSPEND, 0), 0);
}

}  // namespace

int main(int argc, char** argv, char**)
{
    firmware_mode = argc > 1 && strcmp(argv[1], "firmware") == 0;
    int failed = run_tests();
    if (apm_fd >= 0 || power_off_only) {
        // The power-off hook is the firmware's: the emulator ends.
        sys(NR_sys_sync);
        long r = sys(NR_sys_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, 0);
        printf("apm: still running after power-off (%ld)\n", r);
    }
    // Without the firmware's power-off the run ends with a restart.
    sys(NR_sys_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, REBOOT_CMD_RESTART, 0);
    return failed ? 1 : 0;
}
