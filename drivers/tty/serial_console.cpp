// The serial console: kernel messages on a serial line, written by polling
// the UART with its interrupts off. It works from console_init on, long
// before the serial driver proper registers its terminals, and needs neither
// a terminal nor an interrupt.
#include <vemox/console.h>
#include <vemox/kernel.h>
#include <vemox/serial.h>
#include <vemox/types.h>
#include <asm/io.h>

namespace {

constexpr u8 UART_LCR_WLEN7 = 0x02;
constexpr u8 BOTH_EMPTY = UART_LSR_TEMT | UART_LSR_THRE;

// Bound of one wait for the transmitter, in status reads.
constexpr unsigned long WAIT_BOUND = 1000000;

int console_line(const console* co) { return co->index > 0 ? co->index : 0; }

u16 console_port(const console* co)
{
    unsigned line = unsigned(console_line(co));
    return line < unsigned(NR_PORTS) ? serial_line_ports[line] : 0;
}

// Gives the UART its interrupts back after a polled write: the driver's
// choice once it has the line. printk writes with interrupts already off,
// where the global lock is not taken, so the driver may have changed its
// choice meanwhile on another processor (a write that wants the
// transmitter interrupt): putting back the value read before the write
// would drop it, and the driver's writer would wait for an interrupt that
// never comes. A change made while the value is written is put in too.
void restore_interrupts(const console* co, u16 port, u8 before)
{
    int want = serial_driver_ier(console_line(co));
    if (want < 0) {
        outb(before, port + UART_IER);
        return;
    }
    for (;;) {
        outb(u8(want), port + UART_IER);
        int now = serial_driver_ier(console_line(co));
        if (now < 0 || now == want)
            return;
        want = now;
    }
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
    // The driver may be programming the same chip on another processor.
    global_irq_guard guard;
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
    restore_interrupts(co, port, ier);
}

int serial_console_wait_key(console* co)
{
    u16 port = console_port(co);
    if (!port)
        return 0;
    global_irq_guard guard;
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
    unsigned quot = unsigned(BASE_BAUD) / unsigned(baud);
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

console* serial_console_record() { return &sercons; }

unsigned long serial_console_init(unsigned long kmem_start)
{
    register_console(&sercons);
    return kmem_start;
}
