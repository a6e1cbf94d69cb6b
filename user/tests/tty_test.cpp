// The terminal layer seen from a program on the console: settings records,
// locked settings, canonical editing and non-canonical reads of input
// pushed in with TIOCSTI, and the serial ioctls of the console's port.
// Runs as the superuser (from /etc/tests); restores the settings it found.
#include "test.h"
#include "syscall.h"
#include <uapi/serial.h>
#include <uapi/signal.h>
#include <uapi/termios.h>

namespace {

constexpr int CONSOLE = 0;  // standard input is /dev/console
// The console's settings as the program found them, read before the first
// case changes anything (cases run in no particular order).
termios saved;
bool saved_read;

int tio(unsigned cmd, const void* arg)
{
    return ioctl(CONSOLE, cmd, reinterpret_cast<unsigned long>(arg));
}

// Pushes bytes into the console's input as if typed.
void type(const char* s)
{
    for (; *s; s++)
        tio(TIOCSTI, s);
}

const termios& original()
{
    if (!saved_read) {
        tio(TCGETS, &saved);
        saved_read = true;
    }
    return saved;
}

void restore() { tio(TCSETS, &original()); }

}  // namespace

TEST(settings_round_trip)
{
    termios t = original();
    t.c_cc[VWERASE] = 0x17;
    t.c_oflag |= ONLCR;
    EXPECT_EQ(tio(TCSETS, &t), 0);
    termios back{};
    EXPECT_EQ(tio(TCGETS, &back), 0);
    EXPECT_EQ(back.c_oflag, t.c_oflag);
    EXPECT_EQ(back.c_cc[VWERASE], 0x17);
    restore();
}

TEST(old_record_keeps_upper_bits)
{
    termios t = original();
    t.c_cflag |= CRTSCTS;
    EXPECT_EQ(tio(TCSETS, &t), 0);
    termio old{};
    EXPECT_EQ(tio(TCGETA, &old), 0);
    EXPECT_EQ(tio(TCSETA, &old), 0);
    termios back{};
    EXPECT_EQ(tio(TCGETS, &back), 0);
    EXPECT_TRUE(back.c_cflag & CRTSCTS);
    restore();
}

TEST(locked_echo_survives)
{
    termios lock{};
    lock.c_lflag = ECHO;
    EXPECT_EQ(tio(TIOCSLCKTRMIOS, &lock), 0);
    termios t = original();
    t.c_lflag &= ~ECHO;
    EXPECT_EQ(tio(TCSETS, &t), 0);
    termios back{};
    EXPECT_EQ(tio(TCGETS, &back), 0);
    EXPECT_EQ(back.c_lflag & ECHO, original().c_lflag & ECHO);
    termios none{};
    EXPECT_EQ(tio(TIOCSLCKTRMIOS, &none), 0);
    restore();
}

TEST(canonical_editing)
{
    termios t = original();
    t.c_lflag = ICANON | ISIG | IEXTEN;  // no echo onto the log
    t.c_iflag = ICRNL;
    EXPECT_EQ(tio(TCSETSF, &t), 0);
    type("ab\x7f" "c\r");
    type("foo bar  \x17x\n");
    int n = -1;
    EXPECT_EQ(tio(TIOCINQ, &n), 0);
    EXPECT_EQ(n, 3 + 6);
    char buf[64] = {};
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 3);
    EXPECT_EQ(memcmp(buf, "ac\n", 3), 0);
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 6);
    EXPECT_EQ(memcmp(buf, "foo x\n", 6), 0);
    type("\x04");
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 0);
    restore();
}

TEST(non_canonical_minimum_zero)
{
    termios t = original();
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    EXPECT_EQ(tio(TCSETSF, &t), 0);
    char buf[8];
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 0);
    type("xyz");
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 3);
    restore();
}

// fcntl commands and the asynchronous-notification ioctl.
constexpr int SET_OWNER = 8, SET_SIGNAL = 10;
constexpr unsigned SET_ASYNC = 0x5452;
volatile int io_hits, io_signo, io_code, io_band, io_fd;

void io_handler(int, siginfo* info, void*)
{
    io_hits = io_hits + 1;
    io_signo = info->si_signo;
    io_code = info->si_code;
    io_band = info->fields.sigpoll.band;
    io_fd = info->fields.sigpoll.fd;
}

// A chosen notification signal brings its record: the reason (0 for a line
// of input), its poll band (every bit for reason 0) and the descriptor
// notification was switched on through.
TEST(chosen_io_signal_carries_its_record)
{
    constexpr int SIG = 40, FD = 9;
    termios t = original();
    t.c_lflag = ICANON;  // no echo onto the log
    EXPECT_EQ(tio(TCSETSF, &t), 0);
    EXPECT_EQ(dup2(CONSOLE, FD), FD);
    signal_action a = {};
    a.sa_handler = (unsigned long)io_handler;
    a.sa_flags = SA_SIGINFO;
    EXPECT_EQ(__syscall(NR_sys_rt_sigaction, SIG, (long)&a, 0, 8), 0);
    EXPECT_EQ(fcntl(FD, SET_OWNER, getpid()), 0);
    EXPECT_EQ(fcntl(FD, SET_SIGNAL, SIG), 0);
    int on = 1;
    EXPECT_EQ(ioctl(FD, SET_ASYNC, reinterpret_cast<unsigned long>(&on)), 0);
    io_hits = 0;
    type("a\n");
    EXPECT_EQ(io_hits, 1);
    EXPECT_EQ(io_signo, SIG);
    EXPECT_EQ(io_code, 0);
    EXPECT_EQ(io_band, -1);
    EXPECT_EQ(io_fd, FD);
    on = 0;
    EXPECT_EQ(ioctl(FD, SET_ASYNC, reinterpret_cast<unsigned long>(&on)), 0);
    fcntl(FD, SET_SIGNAL, 0);
    fcntl(FD, SET_OWNER, 0);
    char buf[8];
    EXPECT_EQ(read(CONSOLE, buf, sizeof(buf)), 2);
    close(FD);
    a.sa_handler = SIG_DFL_VALUE;
    a.sa_flags = 0;
    __syscall(NR_sys_rt_sigaction, SIG, (long)&a, 0, 8);
    restore();
}

TEST(unknown_request_is_invalid)
{
    EXPECT_ERRNO(tio(0x54FF, nullptr), EINVAL);
    int disc = 16;
    EXPECT_ERRNO(tio(TIOCSETD, &disc), EINVAL);
}

TEST(console_port_configuration)
{
    serial_struct ss{};
    EXPECT_EQ(tio(TIOCGSERIAL, &ss), 0);
    EXPECT_EQ(ss.type, PORT_16550A);
    EXPECT_EQ(ss.port, 0x3F8);
    EXPECT_EQ(ss.irq, 4);
    // Something goes out through the driver first, whichever case ran before.
    const char note[] = "console port configuration\n";
    EXPECT_EQ(write(CONSOLE, note, sizeof(note) - 1), long(sizeof(note) - 1));
    EXPECT_EQ(ioctl(CONSOLE, TCSBRK, 1), 0);  // drained
    serial_icounter_struct counts{};
    EXPECT_EQ(tio(TIOCGICOUNT, &counts), 0);
    EXPECT_TRUE(counts.tx > 0);
}

int main(int, char**, char**)
{
    return run_tests();
}
