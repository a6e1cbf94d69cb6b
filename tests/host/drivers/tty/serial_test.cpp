// The serial driver against small register models of the UART family:
// detection of each type, the start-up report, speed and framing as
// programmed into the chip, and the permission rules of the serial ioctls.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>

#include "../../fakes/kernel_fakes.h"
#include "tty_core_fakes.h"
#include "tty_test_hooks.h"
#include <vemox/console.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/serial.h>
#include <vemox/tty.h>
#include <uapi/errno.h>

namespace {

enum class Model { none, u8250, u16450, u16550, u16550A, u16750 };

// One UART: the registers the driver uses, DLAB banking, loopback modem
// status and the FIFO identification bits of each model.
struct Uart {
    Model model = Model::none;
    u8 ier = 0, lcr = 0, mcr = 0, scr = 0, dll = 0, dlm = 0, fcr = 0;
    std::deque<u8> rx;
    std::string tx;

    u8 iir() const
    {
        u8 fifo = 0;
        if (fcr & 1) {
            if (model == Model::u16550A || model == Model::u16750)
                fifo = 0xC0;
            else if (model == Model::u16550)
                fifo = 0x80;
        }
        if (model == Model::u16750 && (fcr & 0x20) && (lcr & 0x80))
            fifo |= 0x20;
        if (model == Model::u16750 && !(lcr & 0x80) && (fcr & 1))
            fifo = 0xC0;
        return fifo | 0x01;
    }
    u8 in(int reg)
    {
        if (model == Model::none)
            return 0xff;
        switch (reg) {
        case 0:
            if (lcr & 0x80)
                return dll;
            if (rx.empty())
                return 0;
            {
                u8 c = rx.front();
                rx.pop_front();
                return c;
            }
        case 1: return (lcr & 0x80) ? dlm : ier;
        case 2: return iir();
        case 3: return lcr;
        case 4: return mcr;
        case 5: return u8(0x60 | (rx.empty() ? 0 : 1));
        case 6:
            if (mcr & 0x10)
                return u8(((mcr & 2) ? 0x10 : 0) | ((mcr & 1) ? 0x20 : 0) | ((mcr & 4) ? 0x40 : 0) |
                          ((mcr & 8) ? 0x80 : 0));
            return 0xB0;  // CTS, DSR, DCD
        default:
            return (model == Model::u8250) ? 0xff : scr;
        }
    }
    void out(int reg, u8 v)
    {
        switch (reg) {
        case 0:
            if (lcr & 0x80)
                dll = v;
            else
                tx += char(v);
            break;
        case 1:
            if (lcr & 0x80)
                dlm = v;
            else
                ier = v & 0x0f;
            break;
        case 2: fcr = v; break;
        case 3: lcr = v; break;
        case 4: mcr = v; break;
        case 7: scr = v; break;
        }
    }
    int divisor() const { return dll | (dlm << 8); }
};

std::map<u16, Uart> uarts;

Uart* uart_at(u16 port)
{
    auto it = uarts.find(u16(port & ~7));
    return it == uarts.end() ? nullptr : &it->second;
}

}  // namespace

// What the serial driver takes from the rest of the kernel.
extern "C" {
void register_console(console*) {}
}
int check_region(unsigned long, unsigned long) { return 0; }
void request_region(unsigned long, unsigned long, const char*) {}
void release_region(unsigned long, unsigned long) {}
void* kmalloc(size_t size, int) { return malloc(size); }
int kill_pg(int, int, int) { return 0; }
kdev_t tty_file_device(file*) { return 0; }
int tty_file_nonblocking(file*) { return 0; }
void tty_file_set_nonblocking(file*, int) {}
int tty_is_current_ctty(tty_struct*) { return 0; }
namespace {
int superuser;
}
int tty_current_is_superuser() { return superuser; }

namespace {

class Serial : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        fake::has_capability = 1;
        superuser = 0;
        fake::port_in = [](u16 port) -> u8 {
            Uart* u = uart_at(port);
            return u ? u->in(port & 7) : 0xff;
        };
        fake::port_out = [](u8 v, u16 port) {
            if (Uart* u = uart_at(port))
                u->out(port & 7, v);
        };
        ttyfake::set_current(7, 1, nullptr);
        ttyfake::on_timeout = [](long) { return 0L; };
        uarts.clear();
        ttyfake::log.clear();
        tty_drivers = nullptr;
        console_init(0, 0);
    }
    void TearDown() override
    {
        if (tty) {
            tty->driver.close(tty, nullptr);
            tty->ldisc.close(tty);
            free(tty);
        }
        fake::port_in = nullptr;
        fake::port_out = nullptr;
    }
    void boot(std::map<u16, Model> models)
    {
        for (auto [port, m] : models)
            uarts[port].model = m;
        rs_init();
    }
    // Opens line n with the given control flags.
    void open_line(int line, u32 cflag)
    {
        tty_driver* d = get_tty_driver(MKDEV(4, 64 + line));
        ASSERT_NE(d, nullptr);
        tty = static_cast<tty_struct*>(aligned_alloc(4096, 4096));
        initialize_tty_struct(tty);
        tty->device = MKDEV(4, 64 + line);
        tty->driver = *d;
        tty->count = 1;
        settings = d->init_termios;
        settings.c_cflag = cflag;
        tty->termios = &settings;
        tty->termios_locked = &locked;
        ASSERT_EQ(tty->ldisc.open(tty), 0);
        ASSERT_EQ(tty->driver.open(tty, nullptr), 0);
    }
    int ioctl(unsigned cmd, void* arg)
    {
        return tty_ioctl(tty, nullptr, cmd, reinterpret_cast<unsigned long>(arg));
    }

    tty_struct* tty = nullptr;
    termios settings{}, locked{};
};

struct DetectCase {
    Model model;
    const char* line;  // nullptr: no report
};

class Detect : public Serial, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(Detect, ReportsTheType)
{
    boot({{0x2E8, GetParam().model}});  // line 3 also runs the loopback test
    std::string want = GetParam().line ? GetParam().line : "";
    if (GetParam().line)
        EXPECT_NE(ttyfake::log.find(want), std::string::npos) << ttyfake::log;
    else
        EXPECT_EQ(ttyfake::log.find("ttyS03"), std::string::npos) << ttyfake::log;
}

INSTANTIATE_TEST_SUITE_P(Cases, Detect, ::testing::Values(
    DetectCase{Model::u16550A, "ttyS03 at 0x02e8 (irq = 3) is a 16550A\n"},
    DetectCase{Model::u16550, "ttyS03 at 0x02e8 (irq = 3) is a 16550\n"},
    DetectCase{Model::u16450, "ttyS03 at 0x02e8 (irq = 3) is a 16450\n"},
    DetectCase{Model::u8250, "ttyS03 at 0x02e8 (irq = 3) is a 8250\n"},
    DetectCase{Model::u16750, "ttyS03 at 0x02e8 (irq = 3) is a TI16750\n"},
    DetectCase{Model::none, nullptr}));

TEST_F(Serial, StartUpBanner)
{
    boot({{0x3F8, Model::u16550A}});
    EXPECT_EQ(ttyfake::log,
              "<6>Serial driver version 4.27 with MANY_PORTS MULTIPORT SHARE_IRQ enabled\n"
              "<6>ttyS00 at 0x03f8 (irq = 4) is a 16550A\n");
}

struct SpeedCase {
    u32 cflag;
    int divisor;
    u8 lcr;
};

class Speed : public Serial, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(Speed, ProgramsTheChip)
{
    boot({{0x3F8, Model::u16550A}});
    open_line(0, GetParam().cflag | CREAD | CLOCAL);
    EXPECT_EQ(uarts[0x3F8].divisor(), GetParam().divisor);
    EXPECT_EQ(uarts[0x3F8].lcr, GetParam().lcr);
}

INSTANTIATE_TEST_SUITE_P(Cases, Speed, ::testing::Values(
    SpeedCase{B9600 | CS8, 12, 0x13},
    SpeedCase{B9600 | CS7 | PARENB, 12, 0x1a},
    SpeedCase{B38400 | CS8 | PARENB | PARODD, 3, 0x0b},
    SpeedCase{B115200 | CS8 | CSTOPB, 1, 0x17},
    SpeedCase{B134 | CS8, 856, 0x13},
    SpeedCase{B0 | CS8, 12, 0x13}));

TEST_F(Serial, CustomDivisorForTheSpeedField)
{
    boot({{0x3F8, Model::u16550A}});
    open_line(0, B38400 | CS8 | CREAD | CLOCAL);
    serial_struct ss{};
    ASSERT_EQ(ioctl(TIOCGSERIAL, &ss), 0);
    EXPECT_EQ(ss.type, PORT_16550A);
    EXPECT_EQ(ss.xmit_fifo_size, 16);
    fake::has_capability = 0;  // an ordinary user may set the speed field
    ss.flags = int((u32(ss.flags) & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST);
    ss.custom_divisor = 7;
    ASSERT_EQ(ioctl(TIOCSSERIAL, &ss), 0);
    EXPECT_EQ(uarts[0x3F8].divisor(), 7);
}

TEST_F(Serial, ConfigurationRules)
{
    boot({{0x3F8, Model::u16550A}, {0x2F8, Model::u16550A}});
    open_line(0, B9600 | CS8 | CREAD | CLOCAL);
    serial_struct ss{};
    ASSERT_EQ(ioctl(TIOCGSERIAL, &ss), 0);

    fake::has_capability = 0;
    serial_struct n = ss;
    n.irq = 5;
    EXPECT_EQ(ioctl(TIOCSSERIAL, &n), -EPERM);
    n = ss;
    n.baud_base = 9600;
    EXPECT_EQ(ioctl(TIOCSSERIAL, &n), -EPERM);

    fake::has_capability = 1;
    for (int type : {5, 9, 10, -1}) {
        n = ss;
        n.type = type;
        EXPECT_EQ(ioctl(TIOCSSERIAL, &n), -EINVAL) << type;
    }
    n = ss;
    n.port = 0x2F8;  // detected on line 1
    EXPECT_EQ(ioctl(TIOCSSERIAL, &n), -98);
    n = ss;
    n.baud_base = 4800;
    EXPECT_EQ(ioctl(TIOCSSERIAL, &n), -EINVAL);
}

TEST_F(Serial, OpenPortImageOnlyForTheSuperuser)
{
    boot({{0x3F8, Model::u16550A}});
    open_line(0, B9600 | CS8 | CREAD | CLOCAL);
    std::string image(sizeof(async_struct), '\0');
    EXPECT_EQ(ioctl(TIOCSERGSTRUCT, image.data()), -EPERM);
    superuser = 1;
    EXPECT_EQ(ioctl(TIOCSERGSTRUCT, image.data()), 0);
    EXPECT_EQ(*reinterpret_cast<int*>(image.data()), SERIAL_MAGIC);
}

TEST_F(Serial, ModemLines)
{
    boot({{0x3F8, Model::u16550A}});
    open_line(0, B9600 | CS8 | CREAD | CLOCAL);
    int bits = 0;
    ASSERT_EQ(ioctl(TIOCMGET, &bits), 0);
    EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS | TIOCM_CAR | TIOCM_CTS),
              int(TIOCM_DTR | TIOCM_RTS | TIOCM_CAR | TIOCM_CTS));
    int clear = TIOCM_RTS;
    ASSERT_EQ(ioctl(TIOCMBIC, &clear), 0);
    EXPECT_EQ(uarts[0x3F8].mcr & UART_MCR_RTS, 0);

    // Dropping the speed to 0 drops both lines.
    termios t = settings;
    t.c_cflag = (t.c_cflag & ~CBAUD) | B0;
    ASSERT_EQ(ioctl(TCSETS, &t), 0);
    EXPECT_EQ(uarts[0x3F8].mcr & (UART_MCR_DTR | UART_MCR_RTS), 0);
}

}  // namespace
