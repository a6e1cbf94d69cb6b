// The standard line discipline, the settings ioctls and the core's ioctl
// dispatch and speed decoding, driven through a fake terminal driver that
// records what it is asked to send.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../fakes/kernel_fakes.h"
#include "tty_core_fakes.h"
#include "tty_test_hooks.h"
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/tty.h>
#include <uapi/errno.h>

// What the terminal code takes from other layers, as the tests steer it.

namespace {
struct Signal {
    int pgrp, sig;
};
std::vector<Signal> signals;
int nonblocking;
// The device of the node the ioctl's file was opened on.
kdev_t file_device;
int superuser;
bool is_ctty;
// Runs on every sleep of a reader or writer; returns the ticks left.
std::function<long(long)> on_schedule_timeout;
std::vector<long> timeouts;
long record_timeout(long timeout)
{
    timeouts.push_back(timeout);
    if (on_schedule_timeout)
        return on_schedule_timeout(timeout);
    fake::signal_pending = 1;  // nothing would ever wake the sleeper
    return 0;
}
}  // namespace

int kill_pg(int pgrp, int sig, int)
{
    signals.push_back({pgrp, sig});
    return 0;
}
kdev_t tty_file_device(file*) { return file_device; }
int tty_file_nonblocking(file*) { return nonblocking; }
void tty_file_set_nonblocking(file*, int on) { nonblocking = on; }
int tty_is_current_ctty(tty_struct*) { return is_ctty; }
int tty_current_is_superuser() { return superuser; }
unsigned long serial_console_init(unsigned long kmem_start) { return kmem_start; }
int rs_init() { return 0; }

namespace {

// A driver with a settable amount of room; it records every byte sent.
struct FakeDriver {
    std::string out;
    std::vector<int> write_sizes;
    int room = 100000;
    int throttles = 0, unthrottles = 0, stops = 0, starts = 0, flushes = 0;
} drv;

tty_driver make_driver()
{
    tty_driver d{};
    d.magic = TTY_DRIVER_MAGIC;
    d.name = "ttyT";
    d.major = 4;
    d.minor_start = 64;
    d.num = 1;
    d.type = TTY_DRIVER_TYPE_SERIAL;
    d.subtype = 1;
    d.flags = TTY_DRIVER_REAL_RAW;
    d.write = [](tty_struct*, int, const unsigned char* buf, int count) {
        int n = count < drv.room ? count : drv.room;
        drv.out.append(reinterpret_cast<const char*>(buf), size_t(n));
        drv.room -= n;
        drv.write_sizes.push_back(n);
        return n;
    };
    d.put_char = [](tty_struct*, unsigned char c) {
        if (drv.room > 0) {
            drv.out += char(c);
            drv.room--;
        }
    };
    d.write_room = [](tty_struct*) { return drv.room; };
    d.chars_in_buffer = [](tty_struct*) { return 0; };
    d.throttle = [](tty_struct*) { drv.throttles++; };
    d.unthrottle = [](tty_struct*) { drv.unthrottles++; };
    d.stop = [](tty_struct*) { drv.stops++; };
    d.start = [](tty_struct*) { drv.starts++; };
    d.flush_buffer = [](tty_struct*) { drv.flushes++; };
    return d;
}

class NTty : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        fake::signal_pending = 0;
        fake::has_capability = 0;
        ttyfake::set_current(7, 1, nullptr);
        ttyfake::on_timeout = record_timeout;
        signals.clear();
        nonblocking = 0;
        file_device = MKDEV(4, 64);
        superuser = 0;
        is_ctty = false;
        ttyfake::log.clear();
        on_schedule_timeout = nullptr;
        timeouts.clear();
        drv = FakeDriver{};
        console_init(0, 0);
        tty = static_cast<tty_struct*>(aligned_alloc(4096, 4096));
        initialize_tty_struct(tty);
        tty->driver = make_driver();
        tty->device = MKDEV(4, 64);
        tty->count = 1;
        tty->pgrp = 7;
        settings = tty_std_termios;
        locked = termios{};
        tty->termios = &settings;
        tty->termios_locked = &locked;
        ASSERT_EQ(tty->ldisc.open(tty), 0);
    }
    void TearDown() override
    {
        tty->ldisc.close(tty);
        free(tty);
    }
    // Changes settings as an ioctl would.
    void set(std::function<void(termios&)> change)
    {
        termios t = settings;
        change(t);
        change_termios(tty, &t);
    }
    void type(const std::string& s)
    {
        tty->ldisc.receive_buf(tty, reinterpret_cast<const unsigned char*>(s.data()), nullptr,
                               int(s.size()));
    }
    // One read; the result, or the bytes read.
    int read(std::string& got, unsigned n = 256)
    {
        std::vector<unsigned char> buf(n);
        int r = tty->ldisc.read(tty, nullptr, buf.data(), n);
        got.assign(reinterpret_cast<char*>(buf.data()), r > 0 ? size_t(r) : 0);
        return r;
    }
    std::string read_all()
    {
        std::string got;
        read(got);
        return got;
    }
    int write(const std::string& s)
    {
        return tty->ldisc.write(tty, nullptr, reinterpret_cast<const unsigned char*>(s.data()),
                                unsigned(s.size()));
    }
    int ioctl(unsigned cmd, void* arg) { return tty_ioctl(tty, nullptr, cmd, reinterpret_cast<unsigned long>(arg)); }

    tty_struct* tty = nullptr;
    termios settings{}, locked{};
};

TEST_F(NTty, StandardSettings)
{
    EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
    EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
    EXPECT_EQ(tty_std_termios.c_cflag, 0x4BFu);
    EXPECT_EQ(tty_std_termios.c_lflag, 0x8A3Bu);
    EXPECT_EQ(tty_std_termios.c_cc[VERASE], 0x7F);
    EXPECT_EQ(tty_std_termios.c_cc[VMIN], 1);
    EXPECT_STREQ(ldiscs[N_TTY].name, "n_tty");
}

struct EditCase {
    const char* name;
    const char* typed;
    const char* line;   // what the reader gets
    const char* echo;   // what the driver was sent (nullptr: not checked)
    u32 lflag_clear;
};

class Editing : public NTty, public ::testing::WithParamInterface<EditCase> {};

TEST_P(Editing, LineAndEcho)
{
    const EditCase& c = GetParam();
    set([&](termios& t) { t.c_lflag &= ~c.lflag_clear; });
    type(c.typed);
    EXPECT_EQ(read_all(), c.line);
    if (c.echo) {
        EXPECT_EQ(drv.out, c.echo);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Editing, ::testing::Values(
    EditCase{"EraseWithEchoe", "abc\x7f\n", "ab\n", "abc\b \b\r\n", 0},
    EditCase{"EraseWithoutEchoe", "abc\x7f\n", "ab\n", "abc\x7f\r\n", ECHOE | ECHOCTL},
    EditCase{"WordErase", "foo bar  \x17\n", "foo \n", nullptr, 0},
    EditCase{"WordEraseWholeWord", "foo\x17x\n", "x\n", nullptr, 0},
    EditCase{"KillVisibly", "abc\x15x\n", "x\n", "abc\b \b\b \b\b \bx\r\n", 0},
    EditCase{"KillPlain", "abc\x15x\n", "x\n", "abc^U\r\nx\r\n", ECHOKE},
    EditCase{"CarriageReturnBecomesNewline", "hi\r", "hi\n", "hi\r\n", 0},
    EditCase{"LiteralNext", "a\x16\x7f\n", "a\x7f\n", nullptr, 0},
    EditCase{"ControlEchoedAsCaret", "a\x01\n", "a\x01\n", "a^A\r\n", 0},
    EditCase{"EraseControlCharacter", "a\x01\x7f\n", "a\n", "a^A\b \b\b \b\r\n", 0},
    EditCase{"EchoOff", "secret\n", "secret\n", "", ECHO}));

TEST_F(NTty, ErasingATabGoesBackToWhereItBegan)
{
    type("ab\t");
    EXPECT_EQ(tty->column, 8u);
    drv.out.clear();
    type("\x7f");
    EXPECT_EQ(drv.out, std::string(6, '\b'));
    EXPECT_EQ(tty->column, 2u);
}

TEST_F(NTty, EndOfFile)
{
    type("\x04");
    std::string got;
    EXPECT_EQ(read(got), 0);

    // After a partial line: the line, then no phantom end of file.
    type("ab\x04");
    EXPECT_EQ(read(got), 2);
    EXPECT_EQ(got, "ab");
    nonblocking = 1;
    EXPECT_EQ(read(got), -EAGAIN);
}

TEST_F(NTty, EndOfFileAfterLineReadExactly)
{
    type("ab\x04");
    std::string got;
    EXPECT_EQ(read(got, 2), 2);
    nonblocking = 1;
    EXPECT_EQ(read(got), -EAGAIN);
}

TEST_F(NTty, CanonicalReadWaitsForAWholeLine)
{
    type("abc");
    nonblocking = 1;
    std::string got;
    EXPECT_EQ(read(got), -EAGAIN);
    nonblocking = 0;
    on_schedule_timeout = [&](long t) {
        type("\n");
        return t;
    };
    EXPECT_EQ(read(got), 4);
    EXPECT_EQ(got, "abc\n");
}

TEST_F(NTty, MinZeroTimeZeroReturnsAtOnce)
{
    set([](termios& t) {
        t.c_lflag &= ~ICANON;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    });
    std::string got;
    EXPECT_EQ(read(got), 0);
    type("xy");
    EXPECT_EQ(read(got), 2);
    EXPECT_TRUE(timeouts.empty());
}

TEST_F(NTty, MinZeroTimeFiveWaitsFiftyTicks)
{
    set([](termios& t) {
        t.c_lflag &= ~ICANON;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 5;
    });
    on_schedule_timeout = [](long) { return 0L; };
    std::string got;
    EXPECT_EQ(read(got), 0);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], 50);
}

TEST_F(NTty, MinThreeWaitsForThreeBytes)
{
    set([](termios& t) {
        t.c_lflag &= ~ICANON;
        t.c_cc[VMIN] = 3;
        t.c_cc[VTIME] = 0;
    });
    type("ab");
    on_schedule_timeout = [&](long t) {
        type("c");
        return t;
    };
    std::string got;
    EXPECT_EQ(read(got), 3);
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], ttyfake::NO_LIMIT);
}

TEST_F(NTty, CanonicalRingLimitsWithoutEcho)
{
    set([](termios& t) { t.c_lflag &= ~ECHO; });
    type(std::string(5000, 'x'));
    EXPECT_EQ(tty->read_cnt, 4096);
    EXPECT_EQ(drv.throttles, 0);
    EXPECT_EQ(drv.out, "");
}

TEST_F(NTty, CanonicalRingLimitsWithEcho)
{
    type(std::string(5000, 'x'));
    EXPECT_EQ(tty->read_cnt, 4095);
    EXPECT_EQ(drv.throttles, 0);
    EXPECT_EQ(std::count(drv.out.begin(), drv.out.end(), '\a'), 5000 - 4095);
}

TEST_F(NTty, ThrottleAndUnthrottle)
{
    set([](termios& t) {
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
    });
    type(std::string(3967, 'x'));
    EXPECT_EQ(drv.throttles, 0);  // 128 bytes of room are left
    type("y");
    EXPECT_EQ(drv.throttles, 1);
    type("z");
    EXPECT_EQ(drv.throttles, 1);  // once only

    std::string got;
    EXPECT_EQ(read(got, 3000), 3000);
    EXPECT_EQ(drv.unthrottles, 0);  // 969 still queued
    EXPECT_EQ(read(got, 840), 840);
    EXPECT_EQ(drv.unthrottles, 0);  // 129 still queued
    EXPECT_EQ(read(got, 1), 1);
    EXPECT_EQ(drv.unthrottles, 1);  // 128 left
}

TEST_F(NTty, RealRawCopiesInBlocks)
{
    set([](termios& t) {
        t.c_iflag = 0;
        t.c_lflag = 0;
    });
    EXPECT_TRUE(disc(tty, N_REAL_RAW));
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7);
    type(data);
    EXPECT_EQ(tty->read_cnt, 4096);
    std::string got;
    EXPECT_EQ(read(got, 5000), 4096);
    EXPECT_EQ(got, data.substr(0, 4096));
}

// A raw read across the end of the ring takes both pieces in order; a fault
// in the second piece keeps the first and leaves the rest queued; a fault
// in the first takes nothing.
TEST_F(NTty, RawReadAcrossTheRingEnd)
{
    set([](termios& t) {
        t.c_iflag = 0;
        t.c_lflag = 0;
        t.c_cc[VMIN] = 1;
    });
    std::string got;
    type(std::string(4000, 'a'));
    EXPECT_EQ(read(got, 4000), 4000);  // the tail is now 96 bytes before the end
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('A' + i % 26);
    type(data);
    EXPECT_EQ(tty->read_head, 204);
    EXPECT_EQ(read(got, 1000), 300);
    EXPECT_EQ(got, data);
    EXPECT_EQ(tty->read_cnt, 0);

    // The tail sits 204 bytes in: 3700 more bring it to 3904, so the data
    // lies as 192 bytes at the end and 108 from the start.
    type(std::string(3700, 'b'));
    type(data);
    EXPECT_EQ(read(got, 3700), 3700);
    std::vector<unsigned char> buf(1000);
    fake::fault_begin = buf.data() + 192;
    fake::fault_end = buf.data() + 1000;
    EXPECT_EQ(tty->ldisc.read(tty, nullptr, buf.data(), 1000), 192);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 192), data.substr(0, 192));
    EXPECT_EQ(tty->read_cnt, 108);

    // First piece faults: nothing is taken.
    fake::fault_begin = buf.data();
    EXPECT_EQ(tty->ldisc.read(tty, nullptr, buf.data(), 1000), -EFAULT);
    EXPECT_EQ(tty->read_cnt, 108);
    fake::fault_begin = fake::fault_end = nullptr;
    EXPECT_EQ(read(got, 1000), 108);
    EXPECT_EQ(got, data.substr(192));
}

TEST_F(NTty, ReceiveFlags)
{
    set([](termios& t) { t.c_lflag &= ~(ICANON | ECHO); t.c_iflag |= PARMRK | INPCK; });
    const unsigned char bytes[] = {'a', 'b', 0, 'c'};
    const char flags[] = {TTY_NORMAL, TTY_PARITY, TTY_BREAK, TTY_NORMAL};
    tty->ldisc.receive_buf(tty, bytes, flags, 4);
    EXPECT_EQ(read_all(), std::string("a\xff\0b\xff\0\0c", 8));
}

TEST_F(NTty, BreakInterrupts)
{
    set([](termios& t) { t.c_iflag |= BRKINT; });
    type("partial");
    const unsigned char zero = 0;
    const char brk = TTY_BREAK;
    tty->ldisc.receive_buf(tty, &zero, &brk, 1);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].sig, 2);
    EXPECT_EQ(tty->read_cnt, 0);
}

TEST_F(NTty, SignalCharacters)
{
    type("abc\x03");
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].pgrp, 7);
    EXPECT_EQ(signals[0].sig, 2);
    EXPECT_EQ(tty->read_cnt, 0);  // flushed
    EXPECT_EQ(drv.flushes, 1);
    set([](termios& t) { t.c_lflag |= NOFLSH; });
    type("x\x1c\x1a");
    ASSERT_EQ(signals.size(), 3u);
    EXPECT_EQ(signals[1].sig, 3);
    EXPECT_EQ(signals[2].sig, 20);
    EXPECT_EQ(tty->read_cnt, 1);
}

TEST_F(NTty, FlowControlCharacters)
{
    type("\x13");
    EXPECT_TRUE(tty_state(tty, TTY_STATE_STOPPED));
    EXPECT_EQ(drv.stops, 1);
    type("\x11");
    EXPECT_FALSE(tty_state(tty, TTY_STATE_STOPPED));
    EXPECT_EQ(drv.starts, 1);
    EXPECT_EQ(tty->read_cnt, 0);

    set([](termios& t) { t.c_iflag |= IXANY; });
    type("\x13" "k");
    EXPECT_FALSE(tty_state(tty, TTY_STATE_STOPPED));
    EXPECT_EQ(tty->read_cnt, 0);  // the restarting byte is consumed
}

TEST_F(NTty, OutputProcessing)
{
    EXPECT_EQ(write("a\nb\tc"), 5);
    EXPECT_EQ(drv.out, "a\r\nb\tc");
    EXPECT_EQ(tty->column, 9u);

    drv.out.clear();
    set([](termios& t) { t.c_oflag |= XTABS | OLCUC; });
    tty->column = 0;
    EXPECT_EQ(write("ab\tc"), 4);
    EXPECT_EQ(drv.out, "AB      C");
}

TEST_F(NTty, OutputGoesInBlocksOfEighty)
{
    EXPECT_EQ(write(std::string(200, 'q')), 200);
    EXPECT_EQ(drv.out, std::string(200, 'q'));
    for (int n : drv.write_sizes)
        EXPECT_LE(n, 80);
}

TEST_F(NTty, NewlineNeedsRoomForTwo)
{
    drv.room = 1;
    nonblocking = 1;
    EXPECT_EQ(write("\n"), -EAGAIN);
    EXPECT_EQ(drv.out, "");
}

TEST_F(NTty, InputAvailableCountsWholeLinesWithoutEofMarkers)
{
    type("ab\ncd\x04" "ef");
    int n = -1;
    EXPECT_EQ(ioctl(TIOCINQ, &n), 0);
    EXPECT_EQ(n, 5);
}

TEST_F(NTty, SwitchingCanonicalOffMakesThePartialLineReadable)
{
    type("abc");
    set([](termios& t) { t.c_lflag &= ~ICANON; });
    nonblocking = 1;
    EXPECT_EQ(read_all(), "abc");
}

TEST_F(NTty, LockedBitsSurviveASet)
{
    locked.c_lflag = ECHO;
    termios t = settings;
    t.c_lflag &= ~ECHO;
    EXPECT_EQ(ioctl(TCSETS, &t), 0);
    EXPECT_TRUE(settings.c_lflag & ECHO);
}

TEST_F(NTty, OldSettingsRecordKeepsUpperBitsAndLaterCharacters)
{
    settings.c_cflag |= CRTSCTS;
    settings.c_cc[VWERASE] = 0x42;
    termio tio{};
    EXPECT_EQ(ioctl(TCGETA, &tio), 0);
    EXPECT_EQ(tio.c_cflag, u16(settings.c_cflag));
    tio.c_lflag = u16(ISIG);
    tio.c_cc[VINTR] = 0x05;
    EXPECT_EQ(ioctl(TCSETA, &tio), 0);
    EXPECT_TRUE(settings.c_cflag & CRTSCTS);
    EXPECT_EQ(settings.c_cc[VWERASE], 0x42);
    EXPECT_EQ(settings.c_lflag, u32(ISIG));
    EXPECT_EQ(settings.c_cc[VINTR], 0x05);
}

TEST_F(NTty, FlowIoctlWithoutStopCharacterSendsNothing)
{
    settings.c_cc[VSTOP] = 0;
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void*>(TCIOFF)), 0);
    EXPECT_EQ(drv.out, "");
    settings.c_cc[VSTART] = 0x11;
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void*>(TCION)), 0);
    EXPECT_EQ(drv.out, "\x11");
    EXPECT_EQ(ioctl(TCXONC, reinterpret_cast<void*>(9)), -EINVAL);
}

struct BaudCase {
    u32 cflag;
    int alt_speed;
    int speed;
    u32 cflag_after;
};

class Baud : public NTty, public ::testing::WithParamInterface<BaudCase> {};

TEST_P(Baud, Decoding)
{
    const BaudCase& c = GetParam();
    settings.c_cflag = c.cflag;
    tty->alt_speed = c.alt_speed;
    EXPECT_EQ(tty_get_baud_rate(tty), c.speed);
    EXPECT_EQ(settings.c_cflag, c.cflag_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, Baud, ::testing::Values(
    BaudCase{B0, 0, 0, B0},
    BaudCase{B9600 | CS8, 0, 9600, B9600 | CS8},
    BaudCase{B134, 0, 134, B134},
    BaudCase{B38400, 0, 38400, B38400},
    BaudCase{B38400, 115200, 115200, B38400},
    BaudCase{B57600, 0, 57600, B57600},
    BaudCase{B115200, 0, 115200, B115200},
    BaudCase{0x100F, 0, 4000000, 0x100F},
    BaudCase{0x1000, 0, 0, 0}));  // extension without low bits: cleared

TEST_F(NTty, SpeedSubstitutionWarnsOnce)
{
    settings.c_cflag = B38400;
    tty->alt_speed = 57600;
    tty_get_baud_rate(tty);
    tty_get_baud_rate(tty);
    EXPECT_EQ(ttyfake::log, "Use of setserial/setrocket to set SPD_* flags is deprecated\n");
}

TEST_F(NTty, ConsoleRedirectionNeedsAdministrator)
{
    redirect = nullptr;
    EXPECT_EQ(ioctl(TIOCCONS, nullptr), -EPERM);
    EXPECT_EQ(redirect, nullptr);
    fake::has_capability = 1;
    EXPECT_EQ(ioctl(TIOCCONS, nullptr), 0);
    EXPECT_EQ(redirect, tty);
    EXPECT_EQ(ioctl(TIOCCONS, nullptr), -EBUSY);
    file_device = MKDEV(5, 1);
    EXPECT_EQ(ioctl(TIOCCONS, nullptr), 0);
    EXPECT_EQ(redirect, nullptr);
}

// /dev/console and /dev/tty0 open the console's own terminal (here a serial
// line's): a call on them ends a diversion, or with none makes none; the
// same terminal through its own node is diverted to.
TEST_F(NTty, ConsoleNodesEndADiversion)
{
    fake::has_capability = 1;
    tty_struct other{};
    for (kdev_t node : {MKDEV(5, 1), MKDEV(4, 0)}) {
        SCOPED_TRACE(node);
        redirect = &other;
        file_device = node;
        EXPECT_EQ(ioctl(TIOCCONS, nullptr), 0);
        EXPECT_EQ(redirect, nullptr);
        EXPECT_EQ(ioctl(TIOCCONS, nullptr), 0);
        EXPECT_EQ(redirect, nullptr);
    }
    file_device = tty->device;
    EXPECT_EQ(ioctl(TIOCCONS, nullptr), 0);
    EXPECT_EQ(redirect, tty);
    redirect = nullptr;
}

TEST_F(NTty, RecordImageOnlyForTheSuperuser)
{
    std::vector<char> image(sizeof(tty_struct));
    EXPECT_EQ(ioctl(TIOCTTYGSTRUCT, image.data()), -EPERM);
    superuser = 1;
    EXPECT_EQ(ioctl(TIOCTTYGSTRUCT, image.data()), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), reinterpret_cast<const char*>(tty)));
}

TEST_F(NTty, LockedSettingsSetOnlyByTheSuperuser)
{
    termios t{};
    t.c_lflag = ECHO;
    EXPECT_EQ(ioctl(TIOCSLCKTRMIOS, &t), -EPERM);
    superuser = 1;
    EXPECT_EQ(ioctl(TIOCSLCKTRMIOS, &t), 0);
    EXPECT_EQ(locked.c_lflag, u32(ECHO));
}

TEST_F(NTty, FakingInputNeedsTheControllingTerminal)
{
    char c = 'z';
    EXPECT_EQ(ioctl(TIOCSTI, &c), -EPERM);
    ttyfake::set_current(7, 1, tty);
    EXPECT_EQ(ioctl(TIOCSTI, &c), 0);
    EXPECT_EQ(tty->read_cnt, 1);
}

TEST_F(NTty, UnknownCommandsAreInvalid)
{
    EXPECT_EQ(ioctl(0x54FF, nullptr), -EINVAL);
    int ldisc = 16;
    EXPECT_EQ(ioctl(TIOCSETD, &ldisc), -EINVAL);
    ldisc = 3;  // below 16 but not registered
    EXPECT_EQ(ioctl(TIOCSETD, &ldisc), -EINVAL);
}

TEST_F(NTty, WindowSizeChangeSignalsOnlyOnChange)
{
    winsize ws{24, 80, 0, 0};
    EXPECT_EQ(ioctl(TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(signals.size(), 1u);
    EXPECT_EQ(ioctl(TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(signals.size(), 1u);
    winsize back{};
    EXPECT_EQ(ioctl(TIOCGWINSZ, &back), 0);
    EXPECT_EQ(back.ws_col, 80);
}

TEST_F(NTty, FlipBufferHalves)
{
    set([](termios& t) { t.c_lflag &= ~(ICANON | ECHO); });
    for (char c : std::string("hello")) {
        *tty->char_buf_ptr++ = u8(c);
        *tty->flag_buf_ptr++ = TTY_NORMAL;
        tty->flip_count++;
    }
    flush_to_ldisc(tty);
    EXPECT_EQ(tty->buf_num, 1);
    EXPECT_EQ(tty->char_buf_ptr, tty->char_buf + TTY_FLIPBUF_SIZE);
    EXPECT_EQ(read_all(), "hello");

    // While a reader holds the ring, the flip waits for the next tick.
    *tty->char_buf_ptr++ = 'x';
    *tty->flag_buf_ptr++ = TTY_NORMAL;
    tty->flip_count++;
    tty_set(tty->flags, TTY_DONT_FLIP);
    flush_to_ldisc(tty);
    EXPECT_EQ(tq_timer, &tty->flip_task);
    tq_timer = nullptr;
    tty->flip_task.sync = 0;
    tty_clear(tty->flags, TTY_DONT_FLIP);
    flush_to_ldisc(tty);
    EXPECT_EQ(read_all(), "x");
}

TEST_F(NTty, DeferredHangUpRunsUnderTheBigKernelLock)
{
    static int depth_in_hangup;
    depth_in_hangup = -2;
    tty->driver.hangup = [](tty_struct*) { depth_in_hangup = ttyfake::kernel_lock_depth; };
    tty->session = 1;
    tty_hangup(tty);
    ASSERT_EQ(tq_scheduler, &tty->hangup_task);
    EXPECT_EQ(depth_in_hangup, -2);  // deferred, not done at once
    run_task_queue(&tq_scheduler);
    EXPECT_GE(depth_in_hangup, 0);
    EXPECT_EQ(ttyfake::kernel_lock_depth, -1);  // given back
    EXPECT_EQ(tty->session, 0);
}

}  // namespace
