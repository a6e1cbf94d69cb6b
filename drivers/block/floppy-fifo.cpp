// The floppy controller's byte protocol: register access with its I/O
// delay, the command and result handshakes through the FIFO, the
// configure command and the detection of the controller chip.
#include "floppy.h"
#include <vemox/kernel.h>
#include <vemox/timer.h>
#include <asm/io.h>

namespace floppy {

floppy_fdc_state fdc_state[N_FDC];
u8 reply_buffer[16];
int inr;
int fdc;

namespace {
constexpr int OLOGSIZE = 20;
struct output_log_entry {
    u8 data;
    u8 status;
    unsigned long jiffies;
};
output_log_entry output_log[OLOGSIZE];
int output_log_pos;
unsigned long resultjiffies;
}  // namespace
int resultsize;

void set_reset_pending(bool on)
{
    if (on)
        FDCS().flags |= FDC_RESET;
    else
        FDCS().flags &= u8(~FDC_RESET);
}

bool reset_pending() { return FDCS().flags & FDC_RESET; }

// Every register access is followed by four writes to port 0x80.
static void io_delay()
{
    for (int i = 0; i < 4; i++)
        outb(0, 0x80);
}

u8 fd_inb(int reg)
{
    u8 v = inb(u16(FDCS().base_port + reg));
    io_delay();
    return v;
}

void fd_outb(u8 value, int reg)
{
    outb(value, u16(FDCS().base_port + reg));
    io_delay();
}

bool controller_failed;

namespace {

// A controller that fails every exchange fails each one within
// milliseconds: one report line in REPORT_TICKS and one state dump in
// DUMP_TICKS keep the console readable, the rest are counted.
constexpr unsigned long REPORT_TICKS = 10 * HZ;
constexpr unsigned long DUMP_TICKS = 300 * HZ;
unsigned long last_report, last_dump;
bool reported, dumped;
int unreported;

}  // namespace

void controller_failure()
{
    set_reset_pending(true);
    controller_failed = true;
}

bool may_report_failure()
{
    if (reported && jiffies - last_report < REPORT_TICKS) {
        unreported++;
        return false;
    }
    if (unreported)
        DPRINT("%d more controller errors not reported\n", unreported);
    unreported = 0;
    reported = true;
    last_report = jiffies;
    return true;
}

void show_floppy_limited()
{
    if (dumped && jiffies - last_dump < DUMP_TICKS)
        return;
    dumped = true;
    last_dump = jiffies;
    show_floppy();
}

namespace {

// The main status with RQM set, or -1 after 10000 reads without it.
int wait_til_ready()
{
    if (reset_pending())
        return -1;
    int status = 0;
    for (int counter = 0; counter < 10000; counter++) {
        status = fd_inb(FD_STATUS);
        if (status & STATUS_READY)
            return status;
    }
    if (!initialising && may_report_failure()) {
        DPRINT("Getstatus times out (%x) on fdc %d\n", status, fdc);
        show_floppy_limited();
    }
    controller_failure();
    return -1;
}

}  // namespace

int output_byte(u8 byte)
{
    int status = wait_til_ready();
    if (status < 0)
        return -1;
    if ((status & (STATUS_READY | STATUS_DIR | STATUS_DMA)) == STATUS_READY) {
        fd_outb(byte, FD_DATA);
        output_log[output_log_pos].data = byte;
        output_log[output_log_pos].status = u8(status);
        output_log[output_log_pos].jiffies = jiffies;
        output_log_pos = (output_log_pos + 1) % OLOGSIZE;
        return 0;
    }
    controller_failure();
    if (!initialising && may_report_failure()) {
        DPRINT("Unable to send byte %x to FDC. Fdc=%x Status=%x\n", byte, fdc, status);
        show_floppy_limited();
    }
    return -1;
}

int result()
{
    int i = 0, status = 0;
    for (i = 0; i < 16; i++) {
        status = wait_til_ready();
        if (status < 0)
            break;
        status &= STATUS_DIR | STATUS_READY | STATUS_BUSY | STATUS_DMA;
        if ((status & ~STATUS_BUSY) == STATUS_READY) {
            resultjiffies = jiffies;
            resultsize = i;
            return i;
        }
        if (status == (STATUS_DIR | STATUS_READY | STATUS_BUSY))
            reply_buffer[i] = fd_inb(FD_DATA);
        else
            break;
    }
    if (!initialising && may_report_failure()) {
        DPRINT("get result error. Fdc=%d Last status=%x Read bytes=%d\n", fdc, status, i);
        show_floppy_limited();
    }
    controller_failure();
    return -1;
}

void show_fifo_log()
{
    printk("last output bytes:\n");
    for (int i = 0; i < OLOGSIZE; i++) {
        const auto& e = output_log[(i + output_log_pos) % OLOGSIZE];
        printk("%2x %2x %lu\n", e.data, e.status, e.jiffies);
    }
    printk("last result at %lu\n", resultjiffies);
}

int need_more_output()
{
    int status = wait_til_ready();
    if (status < 0)
        return -1;
    if ((status & (STATUS_READY | STATUS_DIR | STATUS_DMA)) == STATUS_READY)
        return -2;
    return result();
}

int fdc_configure()
{
    output_byte(FD_CONFIGURE);
    if (need_more_output() != -2)
        return 0;
    output_byte(0);
    output_byte(u8(0x10 | (no_fifo & 0x20) | (fifo_depth & 0xf)));
    output_byte(0);
    return 1;
}

u8 get_fdc_version()
{
    output_byte(FD_DUMPREGS);
    if (reset_pending())
        return FDC_NONE;
    int r = result();
    if (r <= 0)
        return FDC_NONE;
    if (r == 1 && reply_buffer[0] == 0x80) {
        printk(KERN_INFO "FDC %d is an 8272A\n", fdc);
        return FDC_8272A;
    }
    if (r != 10) {
        printk("FDC %d init: DUMPREGS: unexpected return of %d bytes.\n", fdc, r);
        return FDC_UNKNOWN;
    }
    if (!fdc_configure()) {
        printk(KERN_INFO "FDC %d is an 82072\n", fdc);
        return FDC_82072;
    }
    output_byte(FD_PERPENDICULAR);
    if (need_more_output() == -2) {
        output_byte(0);
    } else {
        printk(KERN_INFO "FDC %d is an 82072A\n", fdc);
        return FDC_82072A;
    }
    output_byte(FD_UNLOCK);
    r = result();
    if (r == 1 && reply_buffer[0] == 0x80) {
        printk(KERN_INFO "FDC %d is a pre-1991 82077\n", fdc);
        return FDC_82077_ORIG;
    }
    if (r != 1 || reply_buffer[0] != 0x00) {
        printk("FDC %d init: UNLOCK: unexpected return of %d bytes.\n", fdc, r);
        return FDC_UNKNOWN;
    }
    output_byte(FD_PARTID);
    r = result();
    if (r != 1) {
        printk("FDC %d init: PARTID: unexpected return of %d bytes.\n", fdc, r);
        return FDC_UNKNOWN;
    }
    if (reply_buffer[0] == 0x80) {
        printk(KERN_INFO "FDC %d is a post-1991 82077\n", fdc);
        return FDC_82077;
    }
    switch (reply_buffer[0] >> 5) {
    case 0x0:
        printk(KERN_INFO "FDC %d is an 82078.\n", fdc);
        return FDC_82078;
    case 0x1:
        printk(KERN_INFO "FDC %d is a 44pin 82078\n", fdc);
        return FDC_82078;
    case 0x2:
        printk(KERN_INFO "FDC %d is a S82078B\n", fdc);
        return FDC_S82078B;
    case 0x3:
        printk(KERN_INFO "FDC %d is a National Semiconductor PC87306\n", fdc);
        return FDC_87306;
    default:
        printk(KERN_INFO "FDC %d init: 82078 variant with unknown PARTID=%d.\n", fdc,
               reply_buffer[0] >> 5);
        return FDC_82078_UNKN;
    }
}

}  // namespace floppy
