// Drives the keyboard, console switching and the screen devices for the
// keyboard test on the host, which types keys into the machine and reads
// the screen and what this program prints on the serial console:
//
//     kbdvt keys MODE N   tty1 in keyboard mode MODE (xlate, mediumraw,
//                         raw, unicode); prints "ready", then "keys HEX"
//                         with the first N bytes the keys gave
//     kbdvt vt            switching: the queries, Alt-F2 (after "ready"),
//                         activation, process-controlled switching
//     kbdvt vcs           writes to tty1, prints /dev/vcsa1 as "vcsa HEX"
//     kbdvt paste         selects a line of tty1 and pastes it into tty1
//     kbdvt font          reads and loads fonts (old style and 512 glyphs)
//     kbdvt mouse         /dev/psaux: a long write, then "ready" and the
//                         first packet as "packet HEX"
//     kbdvt tone          the two speaker ioctls, one after the other
//     kbdvt forker MB     touches MB megabytes, prints "forker ready" and
//                         forks children that pause, without end (the
//                         oldest of 64 killed and reaped as it goes), so
//                         that a terminate-all comes in the middle of a
//                         long fork
//     kbdvt escaped       "escaped N": the live processes of this program
//                         but itself (they escaped a terminate-all);
//                         kills them
#include <vemox.h>
#include "proc_pids.h"
#include <uapi/termios.h>
#include <vemox/kd.h>
#include <vemox/vt_kern.h>

namespace {

constexpr int O_RDWR = 2, O_NOCTTY = 0x100, O_NONBLOCK = 0x800;
constexpr unsigned long TCGETS = 0x5401, TCSETS = 0x5402, TIOCVEMOX = 0x541C;
constexpr unsigned ICANON = 0x2, ECHO = 0x8, ISIG = 0x1, ICRNL = 0x100, IXON = 0x400,
                   OPOST = 0x1;
constexpr int VTIME = 5, VMIN = 6;
constexpr int SIGUSR1 = 10, SIGUSR2 = 12;

int open_or_die(const char* path, int flags)
{
    int fd = open(path, flags);
    if (fd < 0) {
        printf("kbdvt: open %s: error %d\n", path, errno);
        exit(1);
    }
    return fd;
}

// Raw both ways; a read gives up after half a second of silence.
int open_console(const char* path)
{
    int fd = open_or_die(path, O_RDWR | O_NOCTTY);
    termios t;
    ioctl(fd, TCGETS, reinterpret_cast<unsigned long>(&t));
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    ioctl(fd, TCSETS, reinterpret_cast<unsigned long>(&t));
    return fd;
}

void print_hex(const char* label, const unsigned char* b, size_t n)
{
    printf("%s ", label);
    for (size_t i = 0; i < n; i++)
        printf("%02x", b[i]);
    printf("\n");
}

int check(const char* what, long got, long want)
{
    if (got == want) {
        printf("kbdvt: %s ok\n", what);
        return 0;
    }
    printf("kbdvt: %s FAIL: %ld, not %ld (errno %d)\n", what, got, want, errno);
    return 1;
}

int fg(int fd)
{
    unsigned char sub = 12;
    return ioctl(fd, TIOCVEMOX, reinterpret_cast<unsigned long>(&sub));
}

int keys(const char* mode, int want)
{
    int fd = open_console("/dev/tty1");
    int m = !strcmp(mode, "raw") ? K_RAW : !strcmp(mode, "mediumraw") ? K_MEDIUMRAW
            : !strcmp(mode, "unicode") ? K_UNICODE : K_XLATE;
    if (ioctl(fd, KDSKBMODE, unsigned(m)) < 0) {
        printf("kbdvt: KDSKBMODE: error %d\n", errno);
        return 1;
    }
    int back = -1;
    ioctl(fd, KDGKBMODE, reinterpret_cast<unsigned long>(&back));
    printf("mode %d\nready\n", back);
    static unsigned char buf[256];
    int got = 0;
    for (int quiet = 0; got < want && quiet < 40;) {
        ssize_t r = read(fd, buf + got, sizeof(buf) - size_t(got));
        if (r > 0)
            got += int(r);
        else
            quiet++;
    }
    ioctl(fd, KDSKBMODE, K_XLATE);
    print_hex("keys", buf, size_t(got));
    return 0;
}

volatile int released, acquired;
void on_release(int) { released = released + 1; }
void on_acquire(int) { acquired = acquired + 1; }

// Waits up to two seconds for the flag to reach n.
bool wait_flag(volatile int& flag, int n)
{
    for (int i = 0; i < 40 && flag < n; i++) {
        timespec ts = {0, 50000000};
        nanosleep(&ts, nullptr);
    }
    return flag >= n;
}

int vt()
{
    int bad = 0;
    int fd1 = open_console("/dev/tty1");
    int fd2 = open_console("/dev/tty2");  // console 2 exists from here on
    int free_vt = 0;
    ioctl(fd1, VT_OPENQRY, reinterpret_cast<unsigned long>(&free_vt));
    bad += check("VT_OPENQRY gives the first console not open", free_vt, 3);
    vt_stat st{};
    ioctl(fd1, VT_GETSTATE, reinterpret_cast<unsigned long>(&st));
    bad += check("VT_GETSTATE active", st.v_active, 1);
    bad += check("VT_GETSTATE open mask", st.v_state & 7, 7);

    printf("ready\n");
    bad += check("Alt-F2 shows tty2", ioctl(fd1, VT_WAITACTIVE, 2), 0);
    bad += check("foreground after Alt-F2", fg(fd1), 1);
    bad += check("VT_ACTIVATE 1", ioctl(fd1, VT_ACTIVATE, 1), 0);
    bad += check("VT_WAITACTIVE 1", ioctl(fd1, VT_WAITACTIVE, 1), 0);
    bad += check("VT_ACTIVATE 2", ioctl(fd1, VT_ACTIVATE, 2), 0);
    bad += check("VT_WAITACTIVE 2", ioctl(fd1, VT_WAITACTIVE, 2), 0);
    bad += check("foreground after VT_ACTIVATE", fg(fd1), 1);
    printf("shown 2\n");
    // Wait for the host to look at the screen.
    char c;
    read(0, &c, 1);
    ioctl(fd1, VT_ACTIVATE, 1);
    ioctl(fd1, VT_WAITACTIVE, 1);
    bad += check("VT_ACTIVATE 64", ioctl(fd1, VT_ACTIVATE, 64), -1);

    // Process-controlled: the switch waits for this program's answer.
    set_signal(SIGUSR1, reinterpret_cast<unsigned long>(on_release));
    set_signal(SIGUSR2, reinterpret_cast<unsigned long>(on_acquire));
    vt_mode vm = {1, 0, SIGUSR1, SIGUSR2, 0};
    bad += check("VT_SETMODE process", ioctl(fd1, VT_SETMODE, reinterpret_cast<unsigned long>(&vm)), 0);
    ioctl(fd1, VT_ACTIVATE, 2);
    bad += check("release signal", wait_flag(released, 1), 1);
    bad += check("refused: still on tty1", fg(fd1), 0);
    bad += check("VT_RELDISP 0", ioctl(fd1, VT_RELDISP, 0), 0);
    bad += check("still on tty1", fg(fd1), 0);
    ioctl(fd1, VT_ACTIVATE, 2);
    bad += check("second release signal", wait_flag(released, 2), 1);
    bad += check("VT_RELDISP 1", ioctl(fd1, VT_RELDISP, 1), 0);
    bad += check("switched to tty2", fg(fd1), 1);
    ioctl(fd2, VT_ACTIVATE, 1);
    bad += check("acquire signal", wait_flag(acquired, 1), 1);
    bad += check("VT_RELDISP ack", ioctl(fd1, VT_RELDISP, 2), 0);
    bad += check("back on tty1", fg(fd1), 0);
    vm.mode = 0;
    ioctl(fd1, VT_SETMODE, reinterpret_cast<unsigned long>(&vm));
    bad += check("VT_DISALLOCATE of an open console", ioctl(fd1, VT_DISALLOCATE, 2), -1);
    close(fd2);
    return bad ? 1 : 0;
}

int vcs()
{
    int fd = open_console("/dev/tty1");
    const char text[] = "\033c\033[3;5H\033[1;33;44mVCS-TEST\033[0m\033[10;20H";
    write(fd, text, sizeof(text) - 1);
    int v = open_or_die("/dev/vcsa1", O_RDWR);
    static unsigned char buf[4004];
    ssize_t n = read(v, buf, sizeof(buf));
    if (n != 4004) {
        printf("kbdvt: vcsa read %ld\n", long(n));
        return 1;
    }
    // A character through the character device; a cell attribute through
    // an odd offset of the cell device.
    int c = open_or_die("/dev/vcs1", O_RDWR);
    lseek(c, 80 * 4 + 4, 0);
    write(c, "W", 1);
    lseek(v, 4 + (80 * 4 + 4) * 2 + 1, 0);
    unsigned char attr = 0x4e;
    write(v, &attr, 1);
    print_hex("vcsa", buf, size_t(n));
    return 0;
}

int paste()
{
    int fd = open_console("/dev/tty1");
    const char text[] = "\033c\033[2;1Hpaste me  \033[5;1H";
    write(fd, text, sizeof(text) - 1);
    // Subcode 2, then start column, start row, end column, end row and
    // mode (lines) as unaligned 16-bit values.
    unsigned char req[11] = {2, 1, 0, 2, 0, 80, 0, 2, 0, 2, 0};
    int bad = check("selection", ioctl(fd, TIOCVEMOX, reinterpret_cast<unsigned long>(req)), 0);
    unsigned char sub = 3;
    bad += check("paste", ioctl(fd, TIOCVEMOX, reinterpret_cast<unsigned long>(&sub)), 0);
    static unsigned char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    print_hex("pasted", buf, n > 0 ? size_t(n) : 0);
    req[10] = 0;
    req[9] = 4;  // the highlight off
    ioctl(fd, TIOCVEMOX, reinterpret_cast<unsigned long>(req));
    return bad ? 1 : 0;
}

int font()
{
    int fd = open_console("/dev/tty1");
    int bad = 0;
    static unsigned char old_font[8192], f[8192], back[8192];
    bad += check("GIO_FONT", ioctl(fd, GIO_FONT, reinterpret_cast<unsigned long>(old_font)), 0);
    // 'A' upside down.
    memcpy(f, old_font, sizeof(f));
    for (int r = 0; r < 16; r++)
        f['A' * 32 + r] = old_font['A' * 32 + 15 - r];
    bad += check("PIO_FONT", ioctl(fd, PIO_FONT, reinterpret_cast<unsigned long>(f)), 0);
    ioctl(fd, GIO_FONT, reinterpret_cast<unsigned long>(back));
    bad += check("font read back", memcmp(back, f, sizeof(f)), 0);
    write(fd, "\033c\033[1;1HAAAA", 12);
    printf("flipped\n");
    char c;
    read(0, &c, 1);

    // 512 glyphs of 16 rows.
    static unsigned char big[512 * 32];
    for (int g = 0; g < 512; g++)
        memcpy(big + g * 32, old_font + (g & 255) * 32, 32);
    console_font_op op = {KD_FONT_OP_SET, 0, 8, 16, 512, big};
    bad += check("KDFONTOP set 512", ioctl(fd, KDFONTOP, reinterpret_cast<unsigned long>(&op)), 0);
    static unsigned char got[512 * 32];
    console_font_op get = {KD_FONT_OP_GET, 0, 8, 32, 512, got};
    bad += check("KDFONTOP get", ioctl(fd, KDFONTOP, reinterpret_cast<unsigned long>(&get)), 0);
    bad += check("KDFONTOP get count", long(get.charcount), 512);
    // Bright colours need the intensity bit that now selects the glyph half.
    write(fd, "\033c\033[1;1H\033[1;37mB\033[0m", 20);
    int v = open_or_die("/dev/vcsa1", O_RDWR);
    unsigned char cell[2];
    lseek(v, 4, 0);
    read(v, cell, 2);
    printf("cell %02x%02x\n", cell[0], cell[1]);
    bad += check("back to 256 glyphs", ioctl(fd, PIO_FONT, reinterpret_cast<unsigned long>(old_font)), 0);
    return bad ? 1 : 0;
}

int mouse()
{
    int fd = open_or_die("/dev/psaux", O_RDWR | O_NONBLOCK);
    // Set scaling 1:1, forty times: only 32 go out.
    static unsigned char cmds[40];
    memset(cmds, 0xE6, sizeof(cmds));
    int bad = check("write of 40 bytes", long(write(fd, cmds, sizeof(cmds))), 32);
    timespec ts = {0, 300000000};
    nanosleep(&ts, nullptr);
    static unsigned char acks[64];
    ssize_t n = read(fd, acks, sizeof(acks));
    printf("acks %ld\n", long(n));
    printf("ready\n");
    unsigned char pkt[3];
    size_t got = 0;
    for (int i = 0; i < 100 && got < 3; i++) {
        ssize_t r = read(fd, pkt + got, 3 - got);
        if (r > 0)
            got += size_t(r);
        else
            nanosleep(&ts, nullptr);
    }
    print_hex("packet", pkt, got);
    close(fd);
    return bad ? 1 : 0;
}

int tone()
{
    int fd = open_console("/dev/tty1");
    int bad = check("KIOCSOUND 440 Hz", ioctl(fd, KIOCSOUND, 1193180 / 440), 0);
    timespec ts = {1, 0};
    nanosleep(&ts, nullptr);
    bad += check("KIOCSOUND off", ioctl(fd, KIOCSOUND, 0), 0);
    nanosleep(&ts, nullptr);
    bad += check("KDMKTONE 880 Hz", ioctl(fd, KDMKTONE, (1000ul << 16) | (1193180 / 880)), 0);
    ts.tv_sec = 2;
    nanosleep(&ts, nullptr);
    printf("tones done\n");
    return bad ? 1 : 0;
}

[[noreturn]] void forker(unsigned mb)
{
    constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22, WNOHANG = 1, SIGHUP = 1, SIGKILL = 9;
    // The shell ends at the terminate-all too, and its terminal's hang-up
    // would end a child that escaped it: only the terminate-all may count.
    set_signal(SIGHUP, 1);
    const size_t len = size_t(mb) << 20;
    char* m = static_cast<char*>(mmap(nullptr, len, PROT_RW, MAP_PRIVATE_ANON, -1, 0));
    if (reinterpret_cast<long>(m) < 0 && reinterpret_cast<long>(m) > -4096) {
        printf("kbdvt: forker: mmap %u MB: error %d\n", mb, errno);
        exit(1);
    }
    // Every page present: each fork copies the tables of all of them.
    for (size_t i = 0; i < len; i += 4096)
        m[i] = 1;
    printf("forker ready\n");
    static pid_t ring[64];
    for (unsigned i = 0;; i++) {
        if (ring[i % 64] > 0)
            kill(ring[i % 64], SIGKILL);
        int status;
        while (waitpid(-1, &status, WNOHANG) > 0) {
        }
        pid_t c = fork();
        if (c == 0)
            for (;;)
                pause();
        ring[i % 64] = c;
    }
}

int escaped()
{
    const int self = getpid();
    int found = 0;
    bool whole = for_each_listed_process([&](int pid, const char* stat) {
        const char* end = strrchr(stat, ')');
        if (pid == self || !strstr(stat, "(kbdvt)") || !end || end[1] != ' ' || end[2] == 'Z')
            return;
        found++;
        kill(pid, 9);
    });
    if (!whole)
        return 1;
    printf("escaped %d\n", found);
    return 0;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc == 4 && !strcmp(argv[1], "keys"))
        return keys(argv[2], atoi(argv[3]));
    if (argc == 2 && !strcmp(argv[1], "vt"))
        return vt();
    if (argc == 2 && !strcmp(argv[1], "vcs"))
        return vcs();
    if (argc == 2 && !strcmp(argv[1], "paste"))
        return paste();
    if (argc == 2 && !strcmp(argv[1], "font"))
        return font();
    if (argc == 2 && !strcmp(argv[1], "mouse"))
        return mouse();
    if (argc == 2 && !strcmp(argv[1], "tone"))
        return tone();
    if (argc == 3 && !strcmp(argv[1], "forker"))
        forker(unsigned(atoi(argv[2])));
    if (argc == 2 && !strcmp(argv[1], "escaped"))
        return escaped();
    printf("usage: kbdvt keys MODE N | vt | vcs | paste | font | mouse | tone | forker MB | escaped\n");
    return 2;
}
