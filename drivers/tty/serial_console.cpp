// The serial console: kernel messages on a serial line, written by polling
// the UART with its interrupts off. It works from console_init on, long
// before the serial driver proper registers its terminals, and needs neither
// a terminal nor an interrupt.
#include <vemox/console.h>
#include <vemox/kernel.h>
#include <vemox/types.h>
#include <asm/io.h>

namespace {

// Standard PC ports of the first four lines and their clock.
constexpr u16 console_ports[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr unsigned BASE_BAUD = 1843200 / 16;

// UART registers, as offsets from the port.
constexpr u16 UART_TX = 0;   // transmit holding (write)
constexpr u16 UART_RX = 0;   // receive buffer (read)
constexpr u16 UART_DLL = 0;  // divisor low byte (with DLAB)
constexpr u16 UART_DLM = 1;  // divisor high byte (with DLAB)
constexpr u16 UART_IER = 1;  // interrupt enable
constexpr u16 UART_LCR = 3;  // line control
constexpr u16 UART_MCR = 4;  // modem control
constexpr u16 UART_LSR = 5;  // line status

constexpr u8 UART_LCR_WLEN7 = 0x02;
constexpr u8 UART_LCR_WLEN8 = 0x03;
constexpr u8 UART_LCR_STOP = 0x04;    // two stop bits
constexpr u8 UART_LCR_PARITY = 0x08;  // parity enable
constexpr u8 UART_LCR_EPAR = 0x10;    // even parity
constexpr u8 UART_LCR_DLAB = 0x80;    // divisor latch access
constexpr u8 UART_MCR_DTR = 0x01;
constexpr u8 UART_MCR_RTS = 0x02;
constexpr u8 UART_LSR_DR = 0x01;    // a received byte is ready
constexpr u8 UART_LSR_THRE = 0x20;  // transmit holding register empty
constexpr u8 UART_LSR_TEMT = 0x40;  // transmitter empty
constexpr u8 BOTH_EMPTY = UART_LSR_TEMT | UART_LSR_THRE;

// Terminal control flags (the user-visible settings values) that setup
// records in the console's cflag for the first open of the line.
constexpr u32 CBAUD = 0010017;
constexpr u32 B1200 = 0000011;
constexpr u32 B2400 = 0000013;
constexpr u32 B4800 = 0000014;
constexpr u32 B9600 = 0000015;
constexpr u32 B19200 = 0000016;
constexpr u32 B38400 = 0000017;
constexpr u32 B57600 = 0010001;
constexpr u32 B115200 = 0010002;
constexpr u32 CSIZE = 0000060;
constexpr u32 CS7 = 0000040;
constexpr u32 CS8 = 0000060;
constexpr u32 CSTOPB = 0000100;
constexpr u32 CREAD = 0000200;
constexpr u32 PARENB = 0000400;
constexpr u32 PARODD = 0001000;
constexpr u32 HUPCL = 0002000;
constexpr u32 CLOCAL = 0004000;

// Bound of one wait for the transmitter, in status reads.
constexpr unsigned long WAIT_BOUND = 1000000;

u16 console_port(const console* co)
{
    unsigned line = co->index > 0 ? unsigned(co->index) : 0;
    return line < 4 ? console_ports[line] : 0;
}

void wait_for_xmitr(u16 port)
{
    for (unsigned long tmout = WAIT_BOUND; tmout; tmout--)
        if ((inb(port + UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY)
            return;
}

// Polled output; a "\n" is followed by a "\r". Runs under console_lock.
void serial_console_write(console* co, const char* s, unsigned count)
{
    u16 port = console_port(co);
    if (!port)
        return;
    u8 ier = inb(port + UART_IER);
    outb(0x00, port + UART_IER);
    for (unsigned i = 0; i < count; i++, s++) {
        wait_for_xmitr(port);
        outb(u8(*s), port + UART_TX);
        if (*s == '\n') {
            wait_for_xmitr(port);
            outb('\r', port + UART_TX);
        }
    }
    wait_for_xmitr(port);
    outb(ier, port + UART_IER);
}

int serial_console_wait_key(console* co)
{
    u16 port = console_port(co);
    if (!port)
        return 0;
    u8 ier = inb(port + UART_IER);
    outb(0x00, port + UART_IER);
    while (!(inb(port + UART_LSR) & UART_LSR_DR)) {
    }
    int c = inb(port + UART_RX);
    outb(ier, port + UART_IER);
    return c;
}

kdev_t serial_console_device(console* co)
{
    return MKDEV(4, 64 + unsigned(co->index));
}

// Options "<speed><parity><bits>", e.g. "9600n8" (defaults 9600, n, 8).
// Records the control flags in co->cflag and programs the line's UART:
// -1 when no UART answers there.
int serial_console_setup(console* co, char* options)
{
    int baud = 9600;
    int bits = 8;
    int parity = 'n';
    if (options) {
        baud = int(simple_strtoul(options, nullptr, 10));
        char* s = options;
        while (*s >= '0' && *s <= '9')
            s++;
        if (*s)
            parity = *s++;
        if (*s)
            bits = *s - '0';
    }

    u32 cflag = CREAD | HUPCL | CLOCAL;
    switch (baud) {
    case 1200: cflag |= B1200; break;
    case 2400: cflag |= B2400; break;
    case 4800: cflag |= B4800; break;
    case 19200: cflag |= B19200; break;
    case 38400: cflag |= B38400; break;
    case 57600: cflag |= B57600; break;
    case 115200: cflag |= B115200; break;
    case 9600:
    default:
        cflag |= B9600;
        break;
    }
    cflag |= bits == 7 ? CS7 : CS8;
    switch (parity) {
    case 'o':
    case 'O':
        cflag |= PARENB | PARODD;
        break;
    case 'e':
    case 'E':
        cflag |= PARENB;
        break;
    }
    co->cflag = cflag;
    static_assert((B9600 & ~CBAUD) == 0 && (B115200 & ~CBAUD) == 0);

    u16 port = console_port(co);
    if (!port)
        return -1;

    if (baud <= 0)
        baud = 9600;
    unsigned quot = BASE_BAUD / unsigned(baud);
    if (!quot)
        quot = 1;  // faster than the clock allows: the fastest it has
    u8 lcr = (cflag & CSIZE) == CS7 ? UART_LCR_WLEN7 : UART_LCR_WLEN8;
    if (cflag & CSTOPB)
        lcr |= UART_LCR_STOP;
    if (cflag & PARENB)
        lcr |= UART_LCR_PARITY;
    if (!(cflag & PARODD))
        lcr |= UART_LCR_EPAR;

    outb(lcr | UART_LCR_DLAB, port + UART_LCR);
    outb(u8(quot & 0xff), port + UART_DLL);
    outb(u8(quot >> 8), port + UART_DLM);
    outb(lcr, port + UART_LCR);
    outb(0, port + UART_IER);
    outb(UART_MCR_DTR | UART_MCR_RTS, port + UART_MCR);

    // An absent UART reads as all ones.
    if (inb(port + UART_LSR) == 0xff)
        return -1;
    return 0;
}

console sercons = {
    "ttyS",
    serial_console_write,
    nullptr,
    serial_console_device,
    serial_console_wait_key,
    nullptr,
    serial_console_setup,
    CON_PRINTBUFFER,
    -1,
    0,
    nullptr,
};

}  // namespace

unsigned long serial_console_init(unsigned long kmem_start)
{
    register_console(&sercons);
    return kmem_start;
}
