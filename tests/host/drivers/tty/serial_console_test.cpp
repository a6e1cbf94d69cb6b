// The polled serial console: option parsing, UART programming and output.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include <vemox/console.h>
#include <vemox/serial.h>
#include <asm/io.h>

namespace {

// A UART at each standard port: writes are recorded, the line status reads
// as transmitter empty unless a port is marked absent.
struct Uart {
    std::vector<std::pair<u16, u8>> writes;
    u16 absent = 0;
    u8 ier = 0x0f;
    int global_cli_at_write = 0;
    void clear() { writes.clear(); }
    std::string sent(u16 port) const
    {
        std::string s;
        bool dlab = false;
        for (auto [p, v] : writes) {
            if (p == port + 3)
                dlab = v & 0x80;
            else if (p == port && !dlab)
                s += char(v);
        }
        return s;
    }
} uart;

console* registered;

// The driver's interrupt choice for the line, answer by answer (-1: no port
// record); the last answer repeats.
std::vector<int> driver_ier{-1};
size_t driver_asked;

}  // namespace

int serial_driver_ier(int)
{
    size_t k = driver_asked++;
    return driver_ier[k < driver_ier.size() ? k : driver_ier.size() - 1];
}

extern "C" {
extern int global_cli_depth;
void outb(u8 value, u16 port)
{
    uart.writes.emplace_back(port, value);
    if (uart.global_cli_at_write < 0)
        uart.global_cli_at_write = global_cli_depth;
    if ((port & 7) == 1)
        uart.ier = value;
}
u8 inb(u16 port)
{
    if ((port & ~7) == uart.absent)
        return 0xff;
    switch (port & 7) {
    case 1:
        return uart.ier;
    case 5:
        return 0x60;  // both transmit bits: empty
    default:
        return 0;
    }
}
void outw(u16, u16) {}
u16 inw(u16) { return 0xffff; }
void outl(u32, u16) {}
u32 inl(u16) { return 0xffffffff; }
void register_console(console* co) { registered = co; }
}
int global_cli_depth;
unsigned long __global_save_flags() { return 0; }
void __global_cli() { global_cli_depth++; }
void __global_restore_flags(unsigned long) { global_cli_depth--; }

namespace {

class SerialConsole : public ::testing::Test {
protected:
    void SetUp() override
    {
        registered = nullptr;
        EXPECT_EQ(serial_console_init(0x1234), 0x1234ul);
        ASSERT_NE(registered, nullptr);
        co = registered;
        co->index = 0;
        uart = Uart{};
        driver_ier = {-1};
        driver_asked = 0;
    }
    int setup(const char* options)
    {
        if (!options)
            return co->setup(co, nullptr);
        std::string copy(options);
        return co->setup(co, copy.data());
    }
    console* co = nullptr;
};

TEST_F(SerialConsole, RegistersTheRecord)
{
    EXPECT_STREQ(co->name, "ttyS");
    EXPECT_EQ(co->flags, CON_PRINTBUFFER);
    EXPECT_NE(co->write, nullptr);
    co->index = 1;
    EXPECT_EQ(co->device(co), MKDEV(4, 65));
}

struct SetupCase {
    const char* options;
    int index;
    u16 port;
    u16 divisor;
    u8 lcr;
    u32 cflag;
};

// Control flags: CREAD 0200 | HUPCL 02000 | CLOCAL 04000 = 06200.
class SerialSetup : public SerialConsole, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SerialSetup, ProgramsTheLine)
{
    const SetupCase& c = GetParam();
    co->index = s16(c.index);
    ASSERT_EQ(setup(c.options), 0);
    EXPECT_EQ(co->cflag, c.cflag) << std::oct << co->cflag;
    std::vector<std::pair<u16, u8>> expected = {
        {u16(c.port + 3), u8(c.lcr | 0x80)},
        {c.port, u8(c.divisor & 0xff)},
        {u16(c.port + 1), u8(c.divisor >> 8)},
        {u16(c.port + 3), c.lcr},
        {u16(c.port + 1), 0},
        {u16(c.port + 4), 0x03},
    };
    EXPECT_EQ(uart.writes, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialSetup, ::testing::Values(
    // 7 data bits, even parity: LCR 0x02 | 0x08 | 0x10.
    SetupCase{"9600e7", 0, 0x3F8, 12, 0x1a, 06200 | 015 | 040 | 0400},
    // 8 data bits without parity; LCR keeps the even-parity select bit.
    SetupCase{"115200", 1, 0x2F8, 1, 0x13, 06200 | 010002 | 060},
    SetupCase{"38400o8", 2, 0x3E8, 3, 0x0b, 06200 | 017 | 060 | 0400 | 01000},
    SetupCase{nullptr, 3, 0x2E8, 12, 0x13, 06200 | 015 | 060},
    // An unlisted speed gets the 9600 code but its own divisor.
    SetupCase{"300n8", 0, 0x3F8, 384, 0x13, 06200 | 015 | 060},
    SetupCase{"n8", 0, 0x3F8, 12, 0x13, 06200 | 015 | 060}));

TEST_F(SerialConsole, MissingUartOrLineRefuses)
{
    uart.absent = 0x3F8;
    EXPECT_EQ(setup("9600n8"), -1);
    co->index = 14;  // a line without a port
    uart.clear();
    EXPECT_EQ(setup("9600n8"), -1);
    EXPECT_TRUE(uart.writes.empty());
}

TEST_F(SerialConsole, WritesPolledWithCarriageReturns)
{
    co->index = 1;
    uart.ier = 0x05;
    uart.global_cli_at_write = -1;
    co->write(co, "a\nb\n", 4);
    EXPECT_EQ(uart.global_cli_at_write, 1);  // registers under the global lock
    EXPECT_EQ(global_cli_depth, 0);
    EXPECT_EQ(uart.sent(0x2F8), "a\n\rb\n\r");
    // Interrupts off while writing, then the saved value back.
    ASSERT_GE(uart.writes.size(), 2u);
    EXPECT_EQ(uart.writes.front(), (std::pair<u16, u8>{0x2F9, 0}));
    EXPECT_EQ(uart.writes.back(), (std::pair<u16, u8>{0x2F9, 0x05}));
}

// printk writes with interrupts off, where the global lock does not hold
// the driver off: what the driver enabled meanwhile on another processor
// (the transmitter interrupt its writer waits for) must survive the write.
TEST_F(SerialConsole, PutsBackTheInterruptsTheDriverWantsNow)
{
    struct row {
        std::vector<int> driver;  // the driver's answers, in turn
        u8 last;                  // the interrupt register's last value
    } rows[] = {
        {{-1}, 0x05},              // no driver: the value read before
        {{0x07}, 0x07},            // enabled during the write
        {{0x01}, 0x01},            // disabled during the write
        {{0x05, 0x07}, 0x07},      // enabled while the value is written
        {{0x05, 0x07, 0x05}, 0x05},
        {{0x05, -1}, 0x05},        // the record gone meanwhile
    };
    for (const row& r : rows) {
        uart = Uart{};
        uart.ier = 0x05;
        driver_ier = r.driver;
        driver_asked = 0;
        co->write(co, "x", 1);
        EXPECT_EQ(uart.sent(0x3F8), "x");
        EXPECT_EQ(uart.writes.front(), (std::pair<u16, u8>{0x3F9, 0}));
        EXPECT_EQ(uart.writes.back(), (std::pair<u16, u8>{0x3F9, r.last})) << r.driver.size();
    }
}

}  // namespace
