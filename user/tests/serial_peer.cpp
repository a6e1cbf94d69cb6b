// The guest end of a serial line whose other end is a program on the host
// (tests/guest/serial_peer.py), connected to the second serial port. Each
// case announces itself on the line with "@name ...", the host answers with
// what a user would type (editing characters, ^C, XON/XOFF, a break, a
// megabyte of binary data) and judges what comes back; this side checks
// what the terminal layer hands the program. Last, a break with break_sak
// set is the secure attention key, which kills every user of the line.
//
// Started as the first program (init=/tests/serial_peer): it forks the
// program proper, which makes the line its controlling terminal in a new
// session, reaps every process of the run, reports how they ended, and
// restarts the machine (which ends QEMU). Run by hand, it only says so.
#include "test.h"
#include "syscall.h"
#include <uapi/serial.h>
#include <uapi/signal.h>
#include <uapi/termios.h>
#include <uapi/reboot.h>

namespace {

constexpr int O_RDWR = 2;
// A megabyte out; less in, where QEMU hands the UART at most a FIFO's worth
// per turn of its main loop (every byte value still crosses both ways).
constexpr unsigned RAW_OUT_BYTES = 1u << 20;
constexpr unsigned RAW_IN_BYTES = 128u << 10;
// The host sends a chunk, then waits for its acknowledgement: never more
// than the driver's receive half-buffer holds while the reader is busy.
constexpr unsigned RAW_CHUNK = 512;
constexpr unsigned RAW_SEED = 0x2545f491;

int line = -1;
termios cooked;  // the standard settings at 115200 8N1

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vdprintf(line, fmt, ap);
    va_end(ap);
}

int set(const termios& t, unsigned cmd = TCSETSW)
{
    return ioctl(line, cmd, reinterpret_cast<unsigned long>(&t));
}

// One read of the line, terminated for printing.
int read_line(char* buf, int size)
{
    int n = int(read(line, buf, size_t(size - 1)));
    buf[n > 0 ? n : 0] = 0;
    return n;
}

volatile int interrupts;
void on_interrupt(int) { interrupts = interrupts + 1; }

int catch_interrupts()
{
    signal_action a = {};
    a.sa_handler = reinterpret_cast<unsigned long>(on_interrupt);  // no restart
    return int(__syscall(NR_sys_rt_sigaction, SIGINT, long(&a), 0, 8));
}

// Announces the step, then reads until SIGINT arrives. The host answers
// the announcement at once, so the signal may come before the program is
// in read: reads wake every second to look. Returns the bytes that were
// read as data (the interrupting input must not be).
int await_interrupt(termios t, const char* announce)
{
    interrupts = 0;
    if (catch_interrupts())
        return -1;
    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 10;
    if (set(t))
        return -1;
    say("%s", announce);
    int data = 0;
    char c;
    for (int i = 0; i < 120 && !interrupts; i++) {
        ssize_t n = read(line, &c, 1);
        if (n > 0)
            data += int(n);
    }
    return data;
}

unsigned crc_table[256];
unsigned crc32(unsigned crc, const unsigned char* p, unsigned n)
{
    if (!crc_table[1]) {
        for (unsigned i = 0; i < 256; i++) {
            unsigned c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            crc_table[i] = c;
        }
    }
    crc = ~crc;
    while (n--)
        crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

unsigned xorshift(unsigned* state)
{
    unsigned x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *state = x;
}

unsigned char big[64 * 1024];

}  // namespace

// The line is the program's controlling terminal, its group in front.
static void line_is_the_controlling_terminal()
{
    int pgrp = -1;
    EXPECT_EQ(ioctl(line, TIOCGPGRP, reinterpret_cast<unsigned long>(&pgrp)), 0);
    EXPECT_EQ(pgrp, getpid());
    EXPECT_EQ(ioctl(line, TCGETS, reinterpret_cast<unsigned long>(&cooked)), 0);
    cooked.c_cflag = (cooked.c_cflag & ~(CBAUD | CSIZE | PARENB | PARODD | CSTOPB)) | B115200 | CS8;
    cooked.c_iflag = ICRNL | IXON;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    EXPECT_EQ(set(cooked), 0);
    say("@hello\n");
}

// Speed and framing: the host finds each in QEMU's own record of what the
// guest programmed into the UART.
static void speed_and_framing()
{
    const struct {
        unsigned cflag;
        const char* name;
    } frames[] = {
        {B9600 | CS7 | PARENB, "9600 E 7 1"},
        {B38400 | CS8 | PARENB | PARODD | CSTOPB, "38400 O 8 2"},
        {B134 | CS6, "134 N 6 1"},
        {B115200 | CS8, "115200 N 8 1"},
    };
    for (auto& f : frames) {
        termios t = cooked;
        t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE | PARENB | PARODD | CSTOPB)) | f.cflag;
        EXPECT_EQ(set(t), 0);
        termios back{};
        EXPECT_EQ(ioctl(line, TCGETS, reinterpret_cast<unsigned long>(&back)), 0);
        EXPECT_EQ(back.c_cflag, t.c_cflag);
        say("@frame %s\n", f.name);
    }
    EXPECT_EQ(set(cooked), 0);
}

// Canonical editing with echo: erase, word erase, kill, a tab taken back,
// and end of file on an empty line.
static void canonical_editing_and_echo()
{
    char buf[256];
    const struct {
        const char* name;
        const char* want;
    } lines[] = {
        {"erase", "hello world\n"},
        {"kill", "ok\n"},
        {"tab", "a\n"},
    };
    for (auto& l : lines) {
        say("@%s\n", l.name);
        int n = read_line(buf, sizeof(buf));
        EXPECT_EQ(n, long(strlen(l.want)));
        EXPECT_STREQ(buf, l.want);
        say("@line %s", buf);
    }
    say("@eof\n");
    EXPECT_EQ(read_line(buf, sizeof(buf)), 0);
    say("@eof-read\n");
}

// ^C from the far end interrupts the reader with SIGINT.
static void interrupt_character()
{
    termios t = cooked;
    EXPECT_EQ(await_interrupt(t, "@intr\n"), 0);
    EXPECT_EQ(interrupts, 1);
    say("@intr-done %d\n", interrupts);
    EXPECT_EQ(set(cooked), 0);
}

// XOFF from the far end holds the program's output back in the driver
// until XON; the program's own flow requests go out as the stop and
// start characters.
static void xon_xoff()
{
    char buf[64];
    termios quiet = cooked;
    quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL);
    EXPECT_EQ(set(quiet), 0);
    say("@xoff\n");
    // The host sends XOFF, then this line: once it is read, output is stopped.
    EXPECT_EQ(read_line(buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "go\n");
    const char held[] = "held back while stopped\n";
    EXPECT_EQ(write(line, held, sizeof(held) - 1), long(sizeof(held) - 1));
    int queued = -1;
    EXPECT_EQ(ioctl(line, TIOCOUTQ, reinterpret_cast<unsigned long>(&queued)), 0);
    EXPECT_EQ(queued, long(sizeof(held)));  // the newline went out as CR LF
    printf("serial_peer: output stopped with %d bytes queued\n", queued);
    // The host checks that nothing came, sends XON, and then this line.
    EXPECT_EQ(read_line(buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "resume\n");
    EXPECT_EQ(ioctl(line, TIOCOUTQ, reinterpret_cast<unsigned long>(&queued)), 0);
    EXPECT_EQ(queued, 0);
    say("@xoff-done\n");

    say("@tcflow\n");
    EXPECT_EQ(ioctl(line, TCSBRK, 1), 0);  // drained: the characters come after the line
    EXPECT_EQ(ioctl(line, TCXONC, TCIOFF), 0);
    EXPECT_EQ(ioctl(line, TCXONC, TCION), 0);
    say("@tcflow-done\n");
    EXPECT_EQ(set(cooked), 0);
}

// 8-bit data both ways through raw settings, a megabyte out, compared by
// CRC-32 on both sides.
static void raw_megabyte_both_ways()
{
    serial_struct ss{};
    EXPECT_EQ(ioctl(line, TIOCGSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
    ss.flags |= ASYNC_LOW_LATENCY;
    EXPECT_EQ(ioctl(line, TIOCSSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
    termios raw = cooked;
    raw.c_iflag = 0;
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    raw.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    EXPECT_EQ(set(raw), 0);

    say("@raw-in %u %u\n", RAW_IN_BYTES, RAW_CHUNK);
    unsigned crc = 0, got = 0, in_chunk = 0;
    while (got < RAW_IN_BYTES) {
        unsigned want = RAW_CHUNK - in_chunk;
        ssize_t n = read(line, big, want);
        if (n <= 0)
            break;
        crc = crc32(crc, big, unsigned(n));
        got += unsigned(n);
        in_chunk += unsigned(n);
        if (in_chunk == RAW_CHUNK) {
            in_chunk = 0;
            write(line, "+", 1);
        }
    }
    EXPECT_EQ(got, long(RAW_IN_BYTES));
    say("@raw-in-crc %08x %u\n", crc, got);

    say("@raw-out %u %08x\n", RAW_OUT_BYTES, RAW_SEED);
    unsigned state = RAW_SEED;
    unsigned sent = 0;
    crc = 0;
    while (sent < RAW_OUT_BYTES) {
        unsigned n = sizeof(big);
        for (unsigned i = 0; i < n; i += 4) {
            unsigned v = xorshift(&state);
            memcpy(big + i, &v, 4);
        }
        crc = crc32(crc, big, n);
        unsigned off = 0;
        while (off < n) {
            ssize_t w = write(line, big + off, n - off);
            if (w <= 0)
                break;
            off += unsigned(w);
        }
        EXPECT_EQ(off, long(n));
        if (off != n)
            break;
        sent += n;
    }
    say("@raw-out-done %08x\n", crc);
    ss.flags &= ~ASYNC_LOW_LATENCY;
    EXPECT_EQ(ioctl(line, TIOCSSERIAL, reinterpret_cast<unsigned long>(&ss)), 0);
    EXPECT_EQ(set(cooked), 0);
}

// A break from the far end interrupts the reader (BRKINT); a break sent
// from here shows in QEMU's record of the UART's line-control writes.
static void line_break()
{
    char buf[64];
    termios t = cooked;
    t.c_iflag |= BRKINT;
    EXPECT_EQ(await_interrupt(t, "@break\n"), 0);
    EXPECT_EQ(interrupts, 1);
    say("@break-done %d\n", interrupts);
    EXPECT_EQ(set(cooked), 0);

    say("@send-break\n");
    EXPECT_EQ(read_line(buf, sizeof(buf)), 3);  // the host is watching now
    EXPECT_EQ(ioctl(line, TCSBRK, 0), 0);
    say("@send-break-done\n");
    EXPECT_EQ(set(cooked), 0);
}

// One conversation with the host: the steps run in this order.
TEST(serial_line_with_a_host_peer)
{
    const struct {
        const char* name;
        void (*run)();
    } steps[] = {
        {"line is the controlling terminal", line_is_the_controlling_terminal},
        {"speed and framing", speed_and_framing},
        {"canonical editing and echo", canonical_editing_and_echo},
        {"interrupt character", interrupt_character},
        {"xon xoff", xon_xoff},
        {"raw megabyte both ways", raw_megabyte_both_ways},
        {"line break", line_break},
    };
    for (auto& step : steps) {
        printf("serial_peer: %s\n", step.name);
        step.run();
    }
}

namespace {

// The secure attention key: with break_sak set, a break from the far end
// kills every user of the line: this process, whose controlling terminal
// it is, and one of another session that only holds the line open.
[[noreturn]] void secure_attention_key()
{
    serial_struct ss{};
    ioctl(line, TIOCGSERIAL, reinterpret_cast<unsigned long>(&ss));
    ss.flags |= ASYNC_SAK;
    ioctl(line, TIOCSSERIAL, reinterpret_cast<unsigned long>(&ss));
    termios t = cooked;
    t.c_iflag |= BRKINT;  // breaks reach the program only when asked for
    set(t);
    int ready[2];
    pipe(ready);
    if (fork() == 0) {
        setsid();  // no controlling terminal: it only holds the open line
        write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    char c;
    read(ready[0], &c, 1);
    say("@sak\n");
    for (;;)
        pause();
}

int peer()
{
    if (setsid() < 0) {
        printf("serial_peer: setsid: %s\n", strerror(errno));
        return 1;
    }
    line = open("/dev/ttyS1", O_RDWR);
    if (line < 0) {
        printf("serial_peer: /dev/ttyS1: %s\n", strerror(errno));
        return 1;
    }
    int failed = run_tests();
    say("@done %d\n", failed);
    if (failed)
        return 1;
    secure_attention_key();
}

}  // namespace

int main(int, char**, char**)
{
    if (getpid() != 1) {
        // Run by hand no one answers on the line: say what it needs.
        printf("serial_peer: skipped: needs tests/guest/serial_peer.py on the host at the far end "
               "of the second serial port, and runs only as the first program "
               "(init=/tests/serial_peer)\n");
        return 0;
    }
    pid_t peer_pid = fork();
    if (peer_pid == 0)
        _exit(peer());
    // Every process of the run ends here, the line's holder too once its
    // parent is gone. Kernel threads started from the first program are its
    // children too and never end: once the peer has ended, the wait stops
    // after two seconds in which nothing else ended.
    int killed = 0, other = 0;
    bool peer_ended = false;
    for (int quiet = 0; quiet < 200;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, peer_ended ? WNOHANG : 0);
        if (pid == 0) {
            timespec t = {0, 10000000};
            nanosleep(&t, nullptr);
            quiet++;
            continue;
        }
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        quiet = 0;
        peer_ended = peer_ended || pid == peer_pid;
        if ((status & 0x7f) == SIGKILL)
            killed++;
        else
            other++;
        printf("serial_peer: process %d ended with status %d\n", pid, status);
    }
    printf("serial_peer: finished: %d killed, %d otherwise ended\n", killed, other);
    sync();
    reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    for (;;)
        pause();
}
