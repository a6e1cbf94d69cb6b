// The serial driver: 8250/16450/16550 UARTs (and compatibles with FIFOs and
// enhanced registers) as terminals ttyS0-31 (4:64-95) and call-out devices
// cua0-31 (5:64-95). Detection at start-up, interrupt-driven receive and
// transmit with a polling timer for lost interrupts, speed and framing from
// the terminal settings, carrier and hardware flow control, and the serial
// ioctls.
//
// Register sequences and ring updates run with interrupts globally disabled
// (global_irq_guard); writers from user space share one bounce page under
// tmp_buf_sem; writer wake-ups are deferred to the serial bottom half.
#include <vemox/serial.h>
#include <vemox/capability.h>
#include <vemox/console.h>
#include <vemox/interrupt.h>
#include <vemox/keyboard.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/panic.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

void autoconfig(serial_state* state);
int detect_uart_irq(serial_state* state);

namespace {

constexpr int SERIAL_XMIT_SIZE = 4096;
constexpr int WAKEUP_CHARS = 256;
constexpr int RS_EVENT_WRITE_WAKEUP = 0;
constexpr int EADDRINUSE_ = 98;
constexpr int SERIAL_TYPE_NORMAL_ = 1, SERIAL_TYPE_CALLOUT_ = 2;

const char serial_name[] = "Serial driver";
const char serial_version[] = "4.27";

struct uart_config_entry {
    const char* name;
    int dfl_xmit_fifo_size;
    int flags;
};
constexpr int UART_CLEAR_FIFO = 1, UART_USE_FIFO = 2, UART_STARTECH = 4;
const uart_config_entry uart_config[] = {
    {"unknown", 1, 0},
    {"8250", 1, 0},
    {"16450", 1, 0},
    {"16550", 1, 0},
    {"16550A", 16, UART_CLEAR_FIFO | UART_USE_FIFO},
    {"cirrus", 1, 0},
    {"ST16650", 1, UART_CLEAR_FIFO | UART_STARTECH},
    {"ST16650V2", 32, UART_CLEAR_FIFO | UART_USE_FIFO | UART_STARTECH},
    {"TI16750", 64, UART_CLEAR_FIFO | UART_USE_FIFO},
    {"", 0, 0},
};

serial_state rs_table[NR_PORTS];
async_struct* IRQ_ports[NR_IRQS];
int IRQ_timeout[NR_IRQS];

struct rs_multiport_struct {
    int port1;
    int mask1, match1;
    int port2;
    int mask2, match2;
    int port3;
    int mask3, match3;
    int port4;
    int mask4, match4;
    int port_monitor;
};
rs_multiport_struct rs_multiport[NR_IRQS];

tty_driver serial_driver, callout_driver;
int serial_refcount;
tty_struct* serial_table[NR_PORTS];
termios* serial_termios[NR_PORTS];
termios* serial_termios_locked[NR_PORTS];

unsigned char* tmp_buf;
semaphore tmp_buf_sem = MUTEX;
task_queue tq_serial;

// The system-request key armed by a break on the console line.
unsigned long break_pressed;

// The static port table: lines 0-3 probed at boot, the rest usable through
// the configuration ioctls.
void fill_rs_table()
{
    for (int i = 0; i < NR_PORTS; i++) {
        serial_state& s = rs_table[i];
        s = serial_state{};
        s.baud_base = BASE_BAUD;
        s.port = serial_line_ports[i];
        if (i == 0 || i == 2) {
            s.irq = 4;
            s.flags = ASYNC_BOOT_AUTOCONF | ASYNC_SKIP_TEST;
        } else if (i == 1) {
            s.irq = 3;
            s.flags = ASYNC_BOOT_AUTOCONF | ASYNC_SKIP_TEST;
        } else if (i == 3) {
            s.irq = 3;
            s.flags = ASYNC_BOOT_AUTOCONF;
        } else if (i >= 4 && i <= 7) {
            s.irq = 9;
            s.flags = ASYNC_FOURPORT;
        } else if (i >= 8 && i <= 11) {
            s.irq = 5;
            s.flags = ASYNC_FOURPORT;
        } else if (i == 12 || i == 13) {
            s.irq = 4;
        } else if (i >= 16) {
            s.irq = 12;
        }
    }
}

u8 serial_in(const async_struct* info, int offset) { return inb(u16(info->port + offset)); }
void serial_out(const async_struct* info, int offset, int value)
{
    outb(u8(value), u16(info->port + offset));
}
u8 state_in(const serial_state* s, int offset) { return inb(u16(s->port + offset)); }
void state_out(const serial_state* s, int offset, int value) { outb(u8(value), u16(s->port + offset)); }

console* sercons_line(int line)
{
    console* co = serial_console_record();
    return (co && co->index == line && (co->flags & CON_ENABLED)) ? co : nullptr;
}

int serial_paranoia_check(async_struct* info, const char* routine)
{
    if (!info) {
        printk("Warning: null async_struct in %s\n", routine);
        return 1;
    }
    if (info->magic != SERIAL_MAGIC) {
        printk("Warning: bad magic number for serial struct in %s\n", routine);
        return 1;
    }
    return 0;
}

void rs_sched_event(async_struct* info, int event)
{
    info->event |= 1ul << event;
    queue_task(&info->tqueue, &tq_serial);
    mark_bh(SERIAL_BH);
}

void do_softint(void* private_)
{
    async_struct* info = static_cast<async_struct*>(private_);
    tty_struct* tty = info->tty;
    if (!tty)
        return;
    if (info->event & (1ul << RS_EVENT_WRITE_WAKEUP)) {
        info->event &= ~(1ul << RS_EVENT_WRITE_WAKEUP);
        if (tty_test(tty->flags, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
            tty->ldisc.write_wakeup(tty);
        wake_up_interruptible(&tty->write_wait);
        wake_up_interruptible(&tty->poll_wait);
    }
}

void do_serial_bh() { run_task_queue(&tq_serial); }

// Receiving: bytes and their status into the flip buffer.
void receive_chars(async_struct* info, int* status, register_frame* regs)
{
    tty_struct* tty = info->tty;
    serial_state* state = info->state;
    int ignored = 0;
    console* co = sercons_line(info->line);
    do {
        unsigned char ch = serial_in(info, UART_RX);
        if (tty->flip_count >= TTY_FLIPBUF_SIZE)
            break;
        *tty->char_buf_ptr = ch;
        *tty->flag_buf_ptr = TTY_NORMAL;
        state->icount.rx++;
        if (*status & (UART_LSR_BI | UART_LSR_PE | UART_LSR_FE | UART_LSR_OE)) {
            if (*status & UART_LSR_BI) {
                *status &= ~(UART_LSR_FE | UART_LSR_PE);
                state->icount.brk++;
                // A first break on the console line arms the system-request key.
                if (co && !break_pressed) {
                    break_pressed = jiffies;
                    goto ignore_char;
                }
                break_pressed = 0;
            } else if (*status & UART_LSR_PE)
                state->icount.parity++;
            else if (*status & UART_LSR_FE)
                state->icount.frame++;
            if (*status & UART_LSR_OE)
                state->icount.overrun++;
            if (*status & info->ignore_status_mask) {
                if (++ignored > 100)
                    break;
                goto ignore_char;
            }
            *status &= info->read_status_mask;
            if (*status & UART_LSR_BI) {
                *tty->flag_buf_ptr = TTY_BREAK;
                if (info->flags & ASYNC_SAK)
                    do_SAK(tty);
            } else if (*status & UART_LSR_PE)
                *tty->flag_buf_ptr = TTY_PARITY;
            else if (*status & UART_LSR_FE)
                *tty->flag_buf_ptr = TTY_FRAME;
            if (*status & UART_LSR_OE) {
                if (tty->flip_count < TTY_FLIPBUF_SIZE - 1) {
                    tty->flip_count++;
                    tty->flag_buf_ptr++;
                    tty->char_buf_ptr++;
                    *tty->flag_buf_ptr = TTY_OVERRUN;
                }
            }
        }
        if (co && break_pressed) {
            // The key after a break is a system-request key.
            unsigned long armed = break_pressed;
            break_pressed = 0;
            if (ch && long(jiffies - armed) <= 5 * HZ) {
                handle_sysrq(ch, regs, nullptr, nullptr);
                goto ignore_char;
            }
        }
        tty->flag_buf_ptr++;
        tty->char_buf_ptr++;
        tty->flip_count++;
    ignore_char:
        *status = serial_in(info, UART_LSR);
    } while (*status & UART_LSR_DR);
    tty_flip_buffer_push(tty);
}

void transmit_chars(async_struct* info, int* intr_done)
{
    if (info->x_char) {
        serial_out(info, UART_TX, info->x_char);
        info->state->icount.tx++;
        info->x_char = 0;
        if (intr_done)
            *intr_done = 0;
        return;
    }
    if (info->xmit_cnt <= 0 || tty_state(info->tty, TTY_STATE_STOPPED) ||
        tty_state(info->tty, TTY_STATE_HW_STOPPED)) {
        info->IER &= ~UART_IER_THRI;
        serial_out(info, UART_IER, info->IER);
        return;
    }
    int count = info->xmit_fifo_size;
    do {
        serial_out(info, UART_TX, info->xmit_buf[info->xmit_tail++]);
        info->xmit_tail &= SERIAL_XMIT_SIZE - 1;
        info->state->icount.tx++;
        if (--info->xmit_cnt <= 0)
            break;
    } while (--count > 0);
    if (info->xmit_cnt < WAKEUP_CHARS)
        rs_sched_event(info, RS_EVENT_WRITE_WAKEUP);
    if (intr_done)
        *intr_done = 0;
    if (info->xmit_cnt <= 0) {
        info->IER &= ~UART_IER_THRI;
        serial_out(info, UART_IER, info->IER);
    }
}

void check_modem_status(async_struct* info)
{
    int status = serial_in(info, UART_MSR);
    if (status & UART_MSR_ANY_DELTA) {
        async_icount* icount = &info->state->icount;
        if (status & UART_MSR_TERI)
            icount->rng++;
        if (status & UART_MSR_DDSR)
            icount->dsr++;
        if (status & UART_MSR_DDCD)
            icount->dcd++;
        if (status & UART_MSR_DCTS)
            icount->cts++;
        wake_up_interruptible(&info->delta_msr_wait);
    }
    if ((info->flags & ASYNC_CHECK_CD) && (status & UART_MSR_DDCD)) {
        if (status & UART_MSR_DCD)
            wake_up_interruptible(&info->open_wait);
        else if (!((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_CALLOUT_NOHUP)))
            tty_hangup(info->tty);
    }
    if (info->flags & ASYNC_CTS_FLOW) {
        if (tty_state(info->tty, TTY_STATE_HW_STOPPED)) {
            if (status & UART_MSR_CTS) {
                tty_state_set(info->tty, TTY_STATE_HW_STOPPED, false);
                info->IER |= UART_IER_THRI;
                serial_out(info, UART_IER, info->IER);
                rs_sched_event(info, RS_EVENT_WRITE_WAKEUP);
            }
        } else if (!(status & UART_MSR_CTS)) {
            tty_state_set(info->tty, TTY_STATE_HW_STOPPED, true);
            info->IER &= ~UART_IER_THRI;
            serial_out(info, UART_IER, info->IER);
        }
    }
}

void serve_port(async_struct* info, register_frame* regs)
{
    int status = serial_in(info, UART_LSR);
    if (status & UART_LSR_DR)
        receive_chars(info, &status, regs);
    check_modem_status(info);
    if (status & UART_LSR_THRE)
        transmit_chars(info, nullptr);
}

void rs_interrupt_single(int irq, void*, register_frame* regs)
{
    async_struct* info = IRQ_ports[irq];
    if (!info || !info->tty)
        return;
    int pass_counter = 0;
    int first_multi = 0;
    rs_multiport_struct* multi = &rs_multiport[irq];
    if (multi->port_monitor)
        first_multi = inb(u16(multi->port_monitor));
    do {
        serve_port(info, regs);
        if (pass_counter++ > 256)
            break;
    } while (!(serial_in(info, UART_IIR) & UART_IIR_NO_INT));
    info->last_active = jiffies;
    if (multi->port_monitor)
        printk("rs port monitor (single) irq %d: 0x%x, 0x%x\n", irq, first_multi,
               inb(u16(multi->port_monitor)));
}

void rs_interrupt(int irq, void*, register_frame* regs)
{
    async_struct* info = IRQ_ports[irq];
    if (!info)
        return;
    int pass_counter = 0;
    async_struct* end_mark = nullptr;
    int first_multi = 0;
    rs_multiport_struct* multi = &rs_multiport[irq];
    if (multi->port_monitor)
        first_multi = inb(u16(multi->port_monitor));
    do {
        if (!info->tty || (serial_in(info, UART_IIR) & UART_IIR_NO_INT)) {
            if (!end_mark)
                end_mark = info;
            goto next;
        }
        end_mark = nullptr;
        info->last_active = jiffies;
        serve_port(info, regs);
    next:
        info = info->next_port;
        if (!info) {
            info = IRQ_ports[irq];
            if (pass_counter++ > 256)
                break;
        }
    } while (end_mark != info);
    if (multi->port_monitor)
        printk("rs port monitor (normal) irq %d: 0x%x, 0x%x\n", irq, first_multi,
               inb(u16(multi->port_monitor)));
}

void rs_interrupt_multi(int irq, void*, register_frame* regs)
{
    async_struct* info = IRQ_ports[irq];
    if (!info)
        return;
    rs_multiport_struct* multi = &rs_multiport[irq];
    if (!multi->port1) {
        printk("rs_interrupt_multi: NULL port1!\n");
        return;
    }
    int pass_counter = 0;
    int first_multi = multi->port_monitor ? inb(u16(multi->port_monitor)) : 0;
    for (;;) {
        for (info = IRQ_ports[irq]; info; info = info->next_port) {
            if (!info->tty || (serial_in(info, UART_IIR) & UART_IIR_NO_INT))
                continue;
            info->last_active = jiffies;
            serve_port(info, regs);
        }
        if (pass_counter++ > 256) {
            printk("rs_multi loop break\n");
            break;
        }
        if (multi->port_monitor)
            printk("rs port monitor irq %d: 0x%x, 0x%x\n", irq, first_multi,
                   inb(u16(multi->port_monitor)));
        if ((inb(u16(multi->port1)) & multi->mask1) != multi->match1)
            continue;
        if (!multi->port2)
            break;
        if ((inb(u16(multi->port2)) & multi->mask2) != multi->match2)
            continue;
        if (!multi->port3)
            break;
        if ((inb(u16(multi->port3)) & multi->mask3) != multi->match3)
            continue;
        if (!multi->port4)
            break;
        if ((inb(u16(multi->port4)) & multi->mask4) != multi->match4)
            continue;
        break;
    }
}

irq_handler_t line_handler(int irq)
{
    return rs_multiport[irq].port1 ? rs_interrupt_multi : rs_interrupt;
}

void rs_timer()
{
    static unsigned long last_strobe;
    if (long(jiffies - last_strobe) >= 10 * HZ) {
        for (int i = 1; i < NR_IRQS; i++) {
            async_struct* info = IRQ_ports[i];
            if (!info)
                continue;
            global_irq_guard guard;
            if (info->next_port) {
                do {
                    serial_out(info, UART_IER, 0);
                    info->IER |= UART_IER_THRI;
                    serial_out(info, UART_IER, info->IER);
                    info = info->next_port;
                } while (info);
                line_handler(i)(i, nullptr, nullptr);
            } else
                rs_interrupt_single(i, nullptr, nullptr);
        }
    }
    last_strobe = jiffies;
    timer_table[RS_TIMER].expires = jiffies + 10 * HZ;
    timer_active |= 1ul << RS_TIMER;
    if (IRQ_ports[0]) {
        {
            global_irq_guard guard;
            rs_interrupt(0, nullptr, nullptr);
        }
        timer_table[RS_TIMER].expires = jiffies + IRQ_timeout[0] - 2;
    }
}

void figure_IRQ_timeout(int irq)
{
    int timeout = 60 * HZ;
    for (async_struct* info = IRQ_ports[irq]; info; info = info->next_port)
        if (info->timeout < timeout)
            timeout = info->timeout;
    if (!irq)
        timeout = timeout / 2;
    IRQ_timeout[irq] = timeout ? timeout : 1;
}

// The divisor for the terminal's speed (9600 when it names none); 0 when
// the port cannot go that fast.
int divisor_for(const async_struct* info, int baud_base)
{
    int baud = tty_get_baud_rate(info->tty);
    if (!baud)
        baud = 9600;
    if (baud == 38400 && (info->flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST)
        return info->state->custom_divisor;
    if (baud == 134)
        return 2 * baud_base / 269;
    return baud_base / baud;
}

// The speed that 38400 stands for under the port's speed flags; 0 when
// it stands for itself.
int alt_speed_of(u32 flags)
{
    switch (flags & ASYNC_SPD_MASK) {
    case ASYNC_SPD_HI: return 57600;
    case ASYNC_SPD_VHI: return 115200;
    case ASYNC_SPD_SHI: return 230400;
    case ASYNC_SPD_WARP: return 460800;
    default: return 0;
    }
}

// Speed and framing from the terminal settings.
void change_speed(async_struct* info, termios* old_termios)
{
    if (!info->tty || !info->tty->termios || !info->port)
        return;
    u32 cflag = info->tty->termios->c_cflag;
    int cval, bits;
    switch (cflag & CSIZE) {
    case CS5: cval = 0x00; bits = 7; break;
    case CS6: cval = 0x01; bits = 8; break;
    case CS7: cval = 0x02; bits = 9; break;
    default: cval = 0x03; bits = 10; break;
    }
    if (cflag & CSTOPB) {
        cval |= 0x04;
        bits++;
    }
    if (cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        bits++;
    }
    if (!(cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (cflag & CMSPAR)
        cval |= UART_LCR_SPAR;

    int baud_base = info->state->baud_base;
    int quot = divisor_for(info, baud_base);
    if (!quot && old_termios) {
        info->tty->termios->c_cflag &= ~CBAUD;
        info->tty->termios->c_cflag |= old_termios->c_cflag & CBAUD;
        quot = divisor_for(info, baud_base);
    }
    if (!quot)
        quot = baud_base / 9600;
    info->quot = quot;
    info->timeout = int((u64(info->xmit_fifo_size) * HZ * bits * quot) / u32(baud_base)) + HZ / 50;

    int fcr = 0;
    int type = info->state->type;
    if (uart_config[type].flags & UART_USE_FIFO) {
        fcr = (baud_base / quot < 2400) ? (UART_FCR_ENABLE_FIFO | UART_FCR_TRIGGER_1)
                                        : (UART_FCR_ENABLE_FIFO | UART_FCR_TRIGGER_8);
        if (type == PORT_16750)
            fcr |= UART_FCR7_64BYTE;
    }

    info->IER &= ~UART_IER_MSI;
    if (info->flags & ASYNC_HARDPPS_CD)
        info->IER |= UART_IER_MSI;
    if (cflag & CRTSCTS) {
        info->flags |= ASYNC_CTS_FLOW;
        info->IER |= UART_IER_MSI;
    } else
        info->flags &= ~ASYNC_CTS_FLOW;
    if (cflag & CLOCAL)
        info->flags &= ~ASYNC_CHECK_CD;
    else {
        info->flags |= ASYNC_CHECK_CD;
        info->IER |= UART_IER_MSI;
    }
    serial_out(info, UART_IER, info->IER);

    termios* t = info->tty->termios;
    info->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (t->c_iflag & INPCK)
        info->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (t->c_iflag & (BRKINT | PARMRK))
        info->read_status_mask |= UART_LSR_BI;
    if (sercons_line(info->line))
        info->read_status_mask |= UART_LSR_BI;
    info->ignore_status_mask = 0;
    if (t->c_iflag & IGNPAR)
        info->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (t->c_iflag & IGNBRK) {
        info->ignore_status_mask |= UART_LSR_BI;
        if (t->c_iflag & IGNPAR)
            info->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(cflag & CREAD))
        info->ignore_status_mask |= UART_LSR_DR;

    global_irq_guard guard;
    if (uart_config[type].flags & UART_STARTECH) {
        serial_out(info, UART_LCR, 0xBF);
        serial_out(info, UART_EFR, (cflag & CRTSCTS) ? UART_EFR_CTS : 0);
    }
    serial_out(info, UART_LCR, cval | UART_LCR_DLAB);
    serial_out(info, UART_DLL, quot & 0xff);
    serial_out(info, UART_DLM, quot >> 8);
    if (type == PORT_16750)
        serial_out(info, UART_FCR, fcr);
    serial_out(info, UART_LCR, cval);
    if (type != PORT_16750) {
        if (fcr & UART_FCR_ENABLE_FIFO)
            serial_out(info, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(info, UART_FCR, fcr);
    }
}

int startup(async_struct* info)
{
    unsigned long page = get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    serial_state* state = info->state;
    global_irq_guard guard;
    if (info->flags & ASYNC_INITIALIZED) {
        free_page(page);
        return 0;
    }
    if (!state->port || !state->type) {
        if (info->tty)
            tty_set(info->tty->flags, TTY_IO_ERROR);
        free_page(page);
        return 0;
    }
    if (info->xmit_buf)
        free_page(page);
    else
        info->xmit_buf = reinterpret_cast<unsigned char*>(page);

    if (uart_config[state->type].flags & UART_STARTECH) {
        serial_out(info, UART_LCR, 0xBF);
        serial_out(info, UART_EFR, UART_EFR_ECB);
        serial_out(info, UART_IER, 0);
        serial_out(info, UART_EFR, 0);
        serial_out(info, UART_LCR, 0);
    }
    if (state->type == PORT_16750)
        serial_out(info, UART_IER, 0);
    if (uart_config[state->type].flags & UART_CLEAR_FIFO)
        serial_out(info, UART_FCR, UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);

    if (serial_in(info, UART_LSR) == 0xff) {
        if (capable(CAP_SYS_ADMIN)) {
            if (info->tty)
                tty_set(info->tty->flags, TTY_IO_ERROR);
            return 0;
        }
        return -ENODEV;
    }

    // The installation build has no shared-line handling: one port per line.
    if (CONFIG_INSTALL_BUILD && state->irq && IRQ_ports[state->irq])
        return -EBUSY;
    if (state->irq && (!IRQ_ports[state->irq] || !IRQ_ports[state->irq]->next_port)) {
        irq_handler_t handler;
        unsigned long flags;
        if (IRQ_ports[state->irq]) {
            free_irq(unsigned(state->irq), &IRQ_ports[state->irq]);
            handler = line_handler(state->irq);
        } else
            handler = rs_interrupt_single;
        flags = (state->flags & ASYNC_SHARE_IRQ) ? SA_SHIRQ : SA_INTERRUPT;
        int retval = request_irq(unsigned(state->irq), handler, flags, "serial", &IRQ_ports[state->irq]);
        if (retval) {
            if (capable(CAP_SYS_ADMIN)) {
                if (info->tty)
                    tty_set(info->tty->flags, TTY_IO_ERROR);
                return 0;
            }
            return retval;
        }
    }

    info->prev_port = nullptr;
    info->next_port = IRQ_ports[state->irq];
    if (info->next_port)
        info->next_port->prev_port = info;
    IRQ_ports[state->irq] = info;
    figure_IRQ_timeout(state->irq);

    (void)serial_in(info, UART_RX);
    (void)serial_in(info, UART_IIR);
    (void)serial_in(info, UART_MSR);
    serial_out(info, UART_LCR, UART_LCR_WLEN8);
    info->MCR = 0;
    if (info->tty && (info->tty->termios->c_cflag & CBAUD))
        info->MCR = UART_MCR_DTR | UART_MCR_RTS;
    if (info->flags & ASYNC_FOURPORT) {
        if (state->irq == 0)
            info->MCR |= UART_MCR_OUT1;
    } else if (state->irq != 0)
        info->MCR |= UART_MCR_OUT2;
    serial_out(info, UART_MCR, info->MCR);
    info->IER = UART_IER_MSI | UART_IER_RLSI | UART_IER_RDI;
    serial_out(info, UART_IER, info->IER);
    if (info->flags & ASYNC_FOURPORT) {
        int icp = (info->port & 0xFE0) | 0x01F;
        outb(0x80, u16(icp));
        (void)inb(u16(icp));
    }
    (void)serial_in(info, UART_LSR);
    (void)serial_in(info, UART_RX);
    (void)serial_in(info, UART_IIR);
    (void)serial_in(info, UART_MSR);

    if (info->tty)
        tty_clear(info->tty->flags, TTY_IO_ERROR);
    info->xmit_cnt = info->xmit_head = info->xmit_tail = 0;
    timer_table[RS_TIMER].expires = jiffies + 2;
    timer_active |= 1ul << RS_TIMER;

    if (info->tty && alt_speed_of(info->flags))
        info->tty->alt_speed = alt_speed_of(info->flags);
    change_speed(info, nullptr);
    info->flags |= ASYNC_INITIALIZED;
    return 0;
}

void shutdown(async_struct* info)
{
    if (!(info->flags & ASYNC_INITIALIZED))
        return;
    serial_state* state = info->state;
    global_irq_guard guard;
    wake_up_interruptible(&info->delta_msr_wait);
    if (info->next_port)
        info->next_port->prev_port = info->prev_port;
    if (info->prev_port)
        info->prev_port->next_port = info->next_port;
    else
        IRQ_ports[state->irq] = info->next_port;
    figure_IRQ_timeout(state->irq);

    if (state->irq && (!IRQ_ports[state->irq] || !IRQ_ports[state->irq]->next_port)) {
        if (IRQ_ports[state->irq]) {
            free_irq(unsigned(state->irq), &IRQ_ports[state->irq]);
            int retval = request_irq(unsigned(state->irq), rs_interrupt_single, SA_INTERRUPT,
                                     "serial", &IRQ_ports[state->irq]);
            if (retval)
                printk("serial shutdown: request_irq: error %d  Couldn't reacquire IRQ.\n", retval);
        } else
            free_irq(unsigned(state->irq), &IRQ_ports[state->irq]);
    }
    if (info->xmit_buf) {
        free_page(reinterpret_cast<unsigned long>(info->xmit_buf));
        info->xmit_buf = nullptr;
    }
    info->IER = 0;
    serial_out(info, UART_IER, 0);
    if (info->flags & ASYNC_FOURPORT) {
        (void)inb(u16((info->port & 0xFE0) | 0x01F));
        info->MCR |= UART_MCR_OUT1;
    } else
        info->MCR &= ~UART_MCR_OUT2;
    serial_out(info, UART_LCR, serial_in(info, UART_LCR) & ~UART_LCR_SBC);
    if (!info->tty || (info->tty->termios->c_cflag & HUPCL))
        info->MCR &= ~(UART_MCR_DTR | UART_MCR_RTS);
    serial_out(info, UART_MCR, info->MCR);
    serial_out(info, UART_FCR, UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    (void)serial_in(info, UART_RX);
    if (info->tty)
        tty_set(info->tty->flags, TTY_IO_ERROR);
    if (uart_config[state->type].flags & UART_STARTECH) {
        serial_out(info, UART_LCR, 0xBF);
        serial_out(info, UART_EFR, UART_EFR_ECB);
        serial_out(info, UART_IER, 0x10);
        serial_out(info, UART_LCR, 0);
    }
    if (state->type == PORT_16750)
        serial_out(info, UART_IER, 0x10);
    info->flags &= ~ASYNC_INITIALIZED;
}

async_struct* port_of(tty_struct* tty, const char* routine)
{
    if (!tty)
        return nullptr;
    async_struct* info = static_cast<async_struct*>(tty->driver_data);
    return serial_paranoia_check(info, routine) ? nullptr : info;
}

void rs_put_char(tty_struct* tty, unsigned char ch)
{
    async_struct* info = port_of(tty, "rs_put_char");
    if (!info || !info->xmit_buf)
        return;
    global_irq_guard guard;
    if (info->xmit_cnt >= SERIAL_XMIT_SIZE - 1)
        return;
    info->xmit_buf[info->xmit_head++] = ch;
    info->xmit_head &= SERIAL_XMIT_SIZE - 1;
    info->xmit_cnt++;
}

void rs_flush_chars(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_flush_chars");
    if (!info || info->xmit_cnt <= 0 || tty_state(tty, TTY_STATE_STOPPED) ||
        tty_state(tty, TTY_STATE_HW_STOPPED) || !info->xmit_buf)
        return;
    global_irq_guard guard;
    info->IER |= UART_IER_THRI;
    serial_out(info, UART_IER, info->IER);
}

// How much of count bytes goes into the transmit ring in one piece: up to
// its end, and no more than it has room for.
inline int xmit_chunk(const async_struct* info, int count)
{
    int c = SERIAL_XMIT_SIZE - info->xmit_head;
    int room = SERIAL_XMIT_SIZE - info->xmit_cnt - 1;
    if (c > room)
        c = room;
    return c < count ? c : count;
}

// Caller holds the global interrupt lock; c from xmit_chunk.
inline void xmit_put(async_struct* info, const unsigned char* from, int c)
{
    memcpy(info->xmit_buf + info->xmit_head, from, size_t(c));
    info->xmit_head = (info->xmit_head + c) & (SERIAL_XMIT_SIZE - 1);
    info->xmit_cnt += c;
}

int rs_write(tty_struct* tty, int from_user, const unsigned char* buf, int count)
{
    async_struct* info = port_of(tty, "rs_write");
    if (!info || !info->xmit_buf || !tmp_buf)
        return 0;
    int ret = 0;
    if (from_user) {
        down(&tmp_buf_sem);
        while (count > 0) {
            int c = xmit_chunk(info, count);
            if (c <= 0)
                break;
            c -= int(copy_from_user(tmp_buf, buf, unsigned(c)));
            if (!c) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            // The ring may have filled while the copy slept.
            global_irq_guard guard;
            c = xmit_chunk(info, c);
            xmit_put(info, tmp_buf, c);
            buf += c;
            count -= c;
            ret += c;
        }
        up(&tmp_buf_sem);
    } else {
        global_irq_guard guard;
        while (count > 0) {
            int c = xmit_chunk(info, count);
            if (c <= 0)
                break;
            xmit_put(info, buf, c);
            buf += c;
            count -= c;
            ret += c;
        }
    }
    if (info->xmit_cnt && !tty_state(tty, TTY_STATE_STOPPED) &&
        !tty_state(tty, TTY_STATE_HW_STOPPED) && !(info->IER & UART_IER_THRI)) {
        global_irq_guard guard;
        info->IER |= UART_IER_THRI;
        serial_out(info, UART_IER, info->IER);
    }
    return ret;
}

int rs_write_room(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_write_room");
    if (!info)
        return 0;
    int ret = SERIAL_XMIT_SIZE - info->xmit_cnt - 1;
    return ret < 0 ? 0 : ret;
}

int rs_chars_in_buffer(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_chars_in_buffer");
    return info ? info->xmit_cnt : 0;
}

void rs_flush_buffer(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_flush_buffer");
    if (!info)
        return;
    {
        global_irq_guard guard;
        info->xmit_cnt = info->xmit_head = info->xmit_tail = 0;
    }
    wake_up_interruptible(&tty->write_wait);
    wake_up_interruptible(&tty->poll_wait);
    if (tty_test(tty->flags, TTY_DO_WRITE_WAKEUP) && tty->ldisc.write_wakeup)
        tty->ldisc.write_wakeup(tty);
}

void rs_send_xchar(tty_struct* tty, char ch)
{
    async_struct* info = port_of(tty, "rs_send_char");
    if (!info)
        return;
    info->x_char = u8(ch);
    if (ch) {
        global_irq_guard guard;
        info->IER |= UART_IER_THRI;
        serial_out(info, UART_IER, info->IER);
    }
}

void rs_throttle(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_throttle");
    if (!info)
        return;
    if (I_FLAG(tty, IXOFF))
        rs_send_xchar(tty, char(CC(tty, VSTOP)));
    if (C_FLAG(tty, CRTSCTS))
        info->MCR &= ~UART_MCR_RTS;
    global_irq_guard guard;
    serial_out(info, UART_MCR, info->MCR);
}

void rs_unthrottle(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_unthrottle");
    if (!info)
        return;
    if (I_FLAG(tty, IXOFF)) {
        if (info->x_char)
            info->x_char = 0;
        else
            rs_send_xchar(tty, char(CC(tty, VSTART)));
    }
    if (C_FLAG(tty, CRTSCTS))
        info->MCR |= UART_MCR_RTS;
    global_irq_guard guard;
    serial_out(info, UART_MCR, info->MCR);
}

void rs_stop(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_stop");
    if (!info)
        return;
    global_irq_guard guard;
    if (info->IER & UART_IER_THRI) {
        info->IER &= ~UART_IER_THRI;
        serial_out(info, UART_IER, info->IER);
    }
}

void rs_start(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_start");
    if (!info)
        return;
    global_irq_guard guard;
    if (info->xmit_cnt && info->xmit_buf && !(info->IER & UART_IER_THRI)) {
        info->IER |= UART_IER_THRI;
        serial_out(info, UART_IER, info->IER);
    }
}

void rs_break(tty_struct* tty, int break_state)
{
    async_struct* info = port_of(tty, "rs_break");
    if (!info || !info->port)
        return;
    global_irq_guard guard;
    if (break_state == -1)
        serial_out(info, UART_LCR, serial_in(info, UART_LCR) | UART_LCR_SBC);
    else
        serial_out(info, UART_LCR, serial_in(info, UART_LCR) & ~UART_LCR_SBC);
}

void rs_set_termios(tty_struct* tty, termios* old_termios)
{
    async_struct* info = static_cast<async_struct*>(tty->driver_data);
    constexpr u32 RELEVANT_IFLAG = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    if (!info || (tty->termios->c_cflag == old_termios->c_cflag &&
                  !((tty->termios->c_iflag ^ old_termios->c_iflag) & RELEVANT_IFLAG)))
        return;
    change_speed(info, old_termios);
    if ((old_termios->c_cflag & CBAUD) && !(tty->termios->c_cflag & CBAUD)) {
        info->MCR &= ~(UART_MCR_DTR | UART_MCR_RTS);
        global_irq_guard guard;
        serial_out(info, UART_MCR, info->MCR);
    }
    if (!(old_termios->c_cflag & CBAUD) && (tty->termios->c_cflag & CBAUD)) {
        info->MCR |= UART_MCR_DTR;
        if (!(tty->termios->c_cflag & CRTSCTS) || !tty_test(tty->flags, TTY_THROTTLED))
            info->MCR |= UART_MCR_RTS;
        global_irq_guard guard;
        serial_out(info, UART_MCR, info->MCR);
    }
    if ((old_termios->c_cflag & CRTSCTS) && !(tty->termios->c_cflag & CRTSCTS)) {
        tty_state_set(tty, TTY_STATE_HW_STOPPED, false);
        rs_start(tty);
    }
}

void rs_wait_until_sent(tty_struct* tty, int timeout)
{
    async_struct* info = port_of(tty, "rs_wait_until_sent");
    if (!info || info->state->type == PORT_UNKNOWN || info->xmit_fifo_size == 0)
        return;
    unsigned long orig_jiffies = jiffies;
    int char_time = ((info->timeout - HZ / 50) / info->xmit_fifo_size) / 5;
    if (char_time == 0)
        char_time = 1;
    if (timeout && timeout < char_time)
        char_time = timeout;
    if (!timeout || timeout > 2 * info->timeout)
        timeout = 2 * info->timeout;
    while (!(serial_in(info, UART_LSR) & UART_LSR_TEMT)) {
        tty_set_current_interruptible();
        schedule_timeout(char_time);
        if (signal_pending_current())
            break;
        if (timeout && long(jiffies - (orig_jiffies + unsigned(timeout))) > 0)
            break;
    }
    tty_set_current_running();
}

void rs_hangup(tty_struct* tty)
{
    async_struct* info = port_of(tty, "rs_hangup");
    if (!info)
        return;
    rs_flush_buffer(tty);
    shutdown(info);
    info->event = 0;
    info->state->count = 0;
    info->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE);
    info->tty = nullptr;
    wake_up_interruptible(&info->open_wait);
}

int block_til_ready(tty_struct* tty, file* filp, async_struct* info)
{
    serial_state* state = info->state;
    if (tty_hung_up_p(filp) || (info->flags & ASYNC_CLOSING)) {
        if (info->flags & ASYNC_CLOSING)
            interruptible_sleep_on(&info->close_wait);
        return (info->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
    }
    if (tty->driver.subtype == SERIAL_TYPE_CALLOUT_) {
        if (info->flags & ASYNC_NORMAL_ACTIVE)
            return -EBUSY;
        if ((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_SESSION_LOCKOUT) &&
            info->session != current->session)
            return -EBUSY;
        if ((info->flags & ASYNC_CALLOUT_ACTIVE) && (info->flags & ASYNC_PGRP_LOCKOUT) &&
            info->pgrp != current->pgrp)
            return -EBUSY;
        info->flags |= ASYNC_CALLOUT_ACTIVE;
        return 0;
    }
    if (tty_file_nonblocking(filp) || tty_test(tty->flags, TTY_IO_ERROR)) {
        if (info->flags & ASYNC_CALLOUT_ACTIVE)
            return -EBUSY;
        info->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    bool do_clocal;
    if (info->flags & ASYNC_CALLOUT_ACTIVE)
        do_clocal = state->normal_termios.c_cflag & CLOCAL;
    else
        do_clocal = tty->termios->c_cflag & CLOCAL;

    int retval = 0;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&info->open_wait, &wait);
    bool counted_down = false;
    {
        global_irq_guard guard;
        if (!tty_hung_up_p(filp)) {
            state->count--;
            counted_down = true;
        }
    }
    info->blocked_open++;
    for (;;) {
        {
            global_irq_guard guard;
            if (!(info->flags & ASYNC_CALLOUT_ACTIVE) && (tty->termios->c_cflag & CBAUD))
                serial_out(info, UART_MCR, serial_in(info, UART_MCR) | UART_MCR_DTR | UART_MCR_RTS);
        }
        tty_set_current_interruptible();
        if (tty_hung_up_p(filp) || !(info->flags & ASYNC_INITIALIZED)) {
            retval = (info->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (!(info->flags & ASYNC_CALLOUT_ACTIVE) && !(info->flags & ASYNC_CLOSING) &&
            (do_clocal || (serial_in(info, UART_MSR) & UART_MSR_DCD)))
            break;
        if (signal_pending_current()) {
            retval = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    tty_set_current_running();
    remove_wait_queue(&info->open_wait, &wait);
    if (counted_down)
        state->count++;
    info->blocked_open--;
    if (retval)
        return retval;
    info->flags |= ASYNC_NORMAL_ACTIVE;
    return 0;
}

int get_async_struct(int line, async_struct** ret_info)
{
    serial_state* sstate = rs_table + line;
    sstate->count++;
    if (sstate->info) {
        *ret_info = sstate->info;
        return 0;
    }
    async_struct* info = static_cast<async_struct*>(kmalloc(sizeof(async_struct), GFP_KERNEL));
    if (!info) {
        sstate->count--;
        return -ENOMEM;
    }
    memset(info, 0, sizeof(*info));
    info->magic = SERIAL_MAGIC;
    info->port = sstate->port;
    info->flags = sstate->flags;
    info->xmit_fifo_size = sstate->xmit_fifo_size;
    info->line = line;
    info->tqueue.routine = do_softint;
    info->tqueue.data = info;
    info->state = sstate;
    if (sstate->info) {
        kfree(info);
        *ret_info = sstate->info;
        return 0;
    }
    *ret_info = sstate->info = info;
    return 0;
}

int rs_open(tty_struct* tty, file* filp)
{
    int line = int(MINOR(tty->device)) - tty->driver.minor_start;
    if (line < 0 || line >= NR_PORTS)
        return -ENODEV;
    async_struct* info;
    int retval = get_async_struct(line, &info);
    if (retval)
        return retval;
    tty->driver_data = info;
    info->tty = tty;
    tty_state_set(tty, TTY_STATE_LOW_LATENCY, info->flags & ASYNC_LOW_LATENCY);

    if (!tmp_buf) {
        unsigned long page = get_free_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        if (tmp_buf)
            free_page(page);
        else
            tmp_buf = reinterpret_cast<unsigned char*>(page);
    }
    if (tty_hung_up_p(filp) || (info->flags & ASYNC_CLOSING)) {
        if (info->flags & ASYNC_CLOSING)
            interruptible_sleep_on(&info->close_wait);
        return (info->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
    }
    retval = startup(info);
    if (retval)
        return retval;
    retval = block_til_ready(tty, filp, info);
    if (retval)
        return retval;

    if (info->state->count == 1 && (info->flags & ASYNC_SPLIT_TERMIOS)) {
        if (tty->driver.subtype == SERIAL_TYPE_NORMAL_)
            *tty->termios = info->state->normal_termios;
        else
            *tty->termios = info->state->callout_termios;
        change_speed(info, nullptr);
    }
    // The line settings the console was started with, once.
    console* co = serial_console_record();
    if (co && co->cflag && co->index == line) {
        tty->termios->c_cflag = co->cflag;
        co->cflag = 0;
        change_speed(info, nullptr);
    }
    info->session = current->session;
    info->pgrp = current->pgrp;
    return 0;
}

void rs_close(tty_struct* tty, file* filp)
{
    async_struct* info = port_of(tty, "rs_close");
    if (!info)
        return;
    serial_state* state = info->state;
    {
        global_irq_guard guard;
        if (tty_hung_up_p(filp))
            return;
        if (tty->count == 1 && state->count != 1) {
            printk("rs_close: bad serial port count; tty->count is 1, state->count is %d\n",
                   state->count);
            state->count = 1;
        }
        if (--state->count < 0) {
            printk("rs_close: bad serial port count for ttys%d: %d\n", info->line, state->count);
            state->count = 0;
        }
        if (state->count)
            return;
        info->flags |= ASYNC_CLOSING;
    }
    if (info->flags & ASYNC_NORMAL_ACTIVE)
        state->normal_termios = *tty->termios;
    if (info->flags & ASYNC_CALLOUT_ACTIVE)
        state->callout_termios = *tty->termios;
    disc_set(tty, N_CLOSING, true);
    if (state->closing_wait != 65535)
        tty_wait_until_sent(tty, state->closing_wait);
    info->IER &= ~UART_IER_RLSI;
    info->read_status_mask &= ~UART_LSR_DR;
    if (info->flags & ASYNC_INITIALIZED) {
        {
            global_irq_guard guard;
            serial_out(info, UART_IER, info->IER);
        }
        rs_wait_until_sent(tty, info->timeout);
    }
    shutdown(info);
    rs_flush_buffer(tty);
    if (tty->ldisc.flush_buffer)
        tty->ldisc.flush_buffer(tty);
    disc_set(tty, N_CLOSING, false);
    info->event = 0;
    info->tty = nullptr;
    if (info->blocked_open) {
        if (state->close_delay) {
            tty_set_current_interruptible();
            schedule_timeout(state->close_delay);
        }
        wake_up_interruptible(&info->open_wait);
    }
    info->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CALLOUT_ACTIVE | ASYNC_CLOSING);
    wake_up_interruptible(&info->close_wait);
}

// The serial ioctls.

int put_user_int(int v, unsigned long arg)
{
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof(int)) ? -EFAULT : 0;
}

int get_modem_info(async_struct* info, unsigned long arg)
{
    u8 control = u8(info->MCR);
    u8 status;
    {
        global_irq_guard guard;
        status = serial_in(info, UART_MSR);
    }
    unsigned result = ((control & UART_MCR_RTS) ? TIOCM_RTS : 0) |
                      ((control & UART_MCR_DTR) ? TIOCM_DTR : 0) |
                      ((control & UART_MCR_OUT1) ? TIOCM_OUT1 : 0) |
                      ((control & UART_MCR_OUT2) ? TIOCM_OUT2 : 0) |
                      ((status & UART_MSR_DCD) ? TIOCM_CAR : 0) |
                      ((status & UART_MSR_RI) ? TIOCM_RNG : 0) |
                      ((status & UART_MSR_DSR) ? TIOCM_DSR : 0) |
                      ((status & UART_MSR_CTS) ? TIOCM_CTS : 0);
    return put_user_int(int(result), arg);
}

int set_modem_info(async_struct* info, unsigned cmd, unsigned long arg)
{
    unsigned arg_val;
    if (copy_from_user(&arg_val, reinterpret_cast<const void*>(arg), sizeof(arg_val)))
        return -EFAULT;
    int bits = ((arg_val & TIOCM_RTS) ? UART_MCR_RTS : 0) | ((arg_val & TIOCM_DTR) ? UART_MCR_DTR : 0) |
               ((arg_val & TIOCM_OUT1) ? UART_MCR_OUT1 : 0) |
               ((arg_val & TIOCM_OUT2) ? UART_MCR_OUT2 : 0);
    constexpr int ALL = UART_MCR_RTS | UART_MCR_DTR | UART_MCR_OUT1 | UART_MCR_OUT2;
    switch (cmd) {
    case TIOCMBIS: info->MCR |= bits; break;
    case TIOCMBIC: info->MCR &= ~bits; break;
    case TIOCMSET: info->MCR = (info->MCR & ~ALL) | bits; break;
    default: return -EINVAL;
    }
    global_irq_guard guard;
    serial_out(info, UART_MCR, info->MCR);
    return 0;
}

int get_serial_info(async_struct* info, unsigned long arg)
{
    if (!arg)
        return -EFAULT;
    serial_state* state = info->state;
    serial_struct tmp{};
    tmp.type = state->type;
    tmp.line = state->line;
    tmp.port = state->port;
    tmp.irq = state->irq;
    tmp.flags = int(state->flags);
    tmp.xmit_fifo_size = state->xmit_fifo_size;
    tmp.baud_base = state->baud_base;
    tmp.close_delay = state->close_delay;
    tmp.closing_wait = state->closing_wait;
    tmp.custom_divisor = state->custom_divisor;
    tmp.hub6 = state->hub6;
    return copy_to_user(reinterpret_cast<void*>(arg), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int set_serial_info(async_struct* info, unsigned long arg)
{
    serial_struct n;
    if (copy_from_user(&n, reinterpret_cast<const void*>(arg), sizeof(n)))
        return -EFAULT;
    serial_state* state = info->state;
    serial_state old_state = *state;
    bool change_irq = n.irq != state->irq;
    bool change_port = n.port != state->port || n.hub6 != state->hub6;

    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || n.baud_base != state->baud_base ||
            n.type != state->type || n.close_delay != state->close_delay ||
            n.xmit_fifo_size != state->xmit_fifo_size ||
            ((u32(n.flags) & ~ASYNC_USR_MASK) != (state->flags & ~ASYNC_USR_MASK)))
            return -EPERM;
        state->flags = (state->flags & ~ASYNC_USR_MASK) | (u32(n.flags) & ASYNC_USR_MASK);
        info->flags = (info->flags & ~ASYNC_USR_MASK) | (u32(n.flags) & ASYNC_USR_MASK);
        state->custom_divisor = n.custom_divisor;
    } else {
        if (n.irq == 2)
            n.irq = 9;
        if (n.irq >= NR_IRQS || n.irq < 0 || u32(n.port) > 0xffff || n.baud_base < 9600 ||
            n.type < PORT_UNKNOWN || n.type > PORT_MAX || n.type == PORT_CIRRUS ||
            n.type == PORT_MAX)
            return -EINVAL;
        if (n.type != state->type || n.xmit_fifo_size <= 0)
            n.xmit_fifo_size = uart_config[n.type].dfl_xmit_fifo_size;
        if (n.type) {
            for (int i = 0; i < NR_PORTS; i++)
                if (&rs_table[i] != state && rs_table[i].port == n.port && rs_table[i].type)
                    return -EADDRINUSE_;
        }
        if ((change_port || change_irq) && state->count > 1)
            return -EBUSY;
        state->baud_base = n.baud_base;
        state->flags = (state->flags & ~ASYNC_FLAGS) | (u32(n.flags) & ASYNC_FLAGS);
        info->flags = (state->flags & 0x00FFFFFF) | (info->flags & 0xFF000000);
        state->custom_divisor = n.custom_divisor;
        state->type = n.type;
        state->close_delay = u16(n.close_delay * HZ / 100);
        state->closing_wait = u16(n.closing_wait == 65535 ? 65535 : n.closing_wait * HZ / 100);
        if (info->tty)
            tty_state_set(info->tty, TTY_STATE_LOW_LATENCY, info->flags & ASYNC_LOW_LATENCY);
        info->xmit_fifo_size = state->xmit_fifo_size = n.xmit_fifo_size;
        if (old_state.type && state->port)
            release_region(unsigned(state->port), 8);
        if (change_port || change_irq) {
            shutdown(info);
            state->irq = n.irq;
            info->port = state->port = n.port;
            info->hub6 = state->hub6 = n.hub6;
        }
        if (state->type && state->port)
            request_region(unsigned(state->port), 8, "serial(set)");
    }

    if (!state->port || !state->type)
        return 0;
    if (info->flags & ASYNC_INITIALIZED) {
        if ((old_state.flags & ASYNC_SPD_MASK) != (state->flags & ASYNC_SPD_MASK) ||
            old_state.custom_divisor != state->custom_divisor) {
            if (info->tty)
                info->tty->alt_speed = alt_speed_of(info->flags);
            change_speed(info, nullptr);
        }
        return 0;
    }
    return startup(info);
}

int do_autoconfig(async_struct* info)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (info->state->count > 1)
        return -EBUSY;
    shutdown(info);
    autoconfig(info->state);
    if ((info->state->flags & ASYNC_AUTO_IRQ) && info->state->port && info->state->type)
        info->state->irq = detect_uart_irq(info->state);
    return startup(info);
}

int rs_ioctl(tty_struct* tty, file*, unsigned int cmd, unsigned long arg)
{
    async_struct* info = port_of(tty, "rs_ioctl");
    if (!info)
        return -ENODEV;
    if (cmd != TIOCGSERIAL && cmd != TIOCSSERIAL && cmd != TIOCSERCONFIG &&
        cmd != TIOCSERGSTRUCT && cmd != TIOCMIWAIT && cmd != TIOCGICOUNT &&
        tty_test(tty->flags, TTY_IO_ERROR))
        return -EIO;

    switch (cmd) {
    case TIOCMGET:
        return get_modem_info(info, arg);
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
        return set_modem_info(info, cmd, arg);
    case TIOCGSERIAL:
        return get_serial_info(info, arg);
    case TIOCSSERIAL:
        return set_serial_info(info, arg);
    case TIOCSERCONFIG:
        return do_autoconfig(info);
    case TIOCSERGWILD:
    case TIOCSERSWILD:
        printk("TIOCSER?WILD ioctl obsolete, ignored.\n");
        return 0;
    case TIOCSERGSTRUCT:
        // The open-port image holds kernel addresses: for the superuser only.
        if (!tty_current_is_superuser())
            return -EPERM;
        return copy_to_user(reinterpret_cast<void*>(arg), info, sizeof(async_struct)) ? -EFAULT : 0;
    case TIOCSERGETLSR: {
        u8 status;
        {
            global_irq_guard guard;
            status = serial_in(info, UART_LSR);
        }
        return put_user_int((status & UART_LSR_TEMT) ? 1 : 0, arg);
    }
    case TIOCSERGETMULTI: {
        serial_multiport_struct ret{};
        rs_multiport_struct* multi = &rs_multiport[info->state->irq];
        ret.port_monitor = multi->port_monitor;
        ret.port1 = multi->port1;
        ret.mask1 = u8(multi->mask1);
        ret.match1 = u8(multi->match1);
        ret.port2 = multi->port2;
        ret.mask2 = u8(multi->mask2);
        ret.match2 = u8(multi->match2);
        ret.port3 = multi->port3;
        ret.mask3 = u8(multi->mask3);
        ret.match3 = u8(multi->match3);
        ret.port4 = multi->port4;
        ret.mask4 = u8(multi->mask4);
        ret.match4 = u8(multi->match4);
        ret.irq = info->state->irq;
        return copy_to_user(reinterpret_cast<void*>(arg), &ret, sizeof(ret)) ? -EFAULT : 0;
    }
    case TIOCSERSETMULTI: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        serial_multiport_struct n;
        if (copy_from_user(&n, reinterpret_cast<const void*>(arg), sizeof(n)))
            return -EFAULT;
        serial_state* state = info->state;
        if (n.irq != state->irq || state->irq == 0 || !IRQ_ports[state->irq])
            return -EINVAL;
        rs_multiport_struct* multi = &rs_multiport[state->irq];
        bool was_multi = multi->port1 != 0;
        multi->port_monitor = n.port_monitor;
        static const char* const names[4] = {"serial(multiport1)", "serial(multiport2)",
                                             "serial(multiport3)", "serial(multiport4)"};
        int* ports[4] = {&multi->port1, &multi->port2, &multi->port3, &multi->port4};
        int* masks[4] = {&multi->mask1, &multi->mask2, &multi->mask3, &multi->mask4};
        int* matches[4] = {&multi->match1, &multi->match2, &multi->match3, &multi->match4};
        const int nports[4] = {n.port1, n.port2, n.port3, n.port4};
        const int nmasks[4] = {n.mask1, n.mask2, n.mask3, n.mask4};
        const int nmatches[4] = {n.match1, n.match2, n.match3, n.match4};
        for (int i = 0; i < 4; i++) {
            if (*ports[i])
                release_region(unsigned(*ports[i]), 1);
            *ports[i] = nports[i];
            *masks[i] = nmasks[i];
            *matches[i] = nmatches[i];
            if (*ports[i])
                request_region(unsigned(*ports[i]), 1, names[i]);
        }
        bool now_multi = multi->port1 != 0;
        if (IRQ_ports[state->irq]->next_port && was_multi != now_multi) {
            free_irq(unsigned(state->irq), &IRQ_ports[state->irq]);
            unsigned long flags = (state->flags & ASYNC_SHARE_IRQ) ? SA_SHIRQ : SA_INTERRUPT;
            if (request_irq(unsigned(state->irq), line_handler(state->irq), flags, "serial",
                            &IRQ_ports[state->irq]))
                printk("Couldn't reallocate serial interrupt driver!!\n");
        }
        return 0;
    }
    case TIOCMIWAIT: {
        async_icount cprev;
        {
            global_irq_guard guard;
            cprev = info->state->icount;
        }
        for (;;) {
            interruptible_sleep_on(&info->delta_msr_wait);
            if (signal_pending_current())
                return -ERESTARTSYS;
            async_icount cnow;
            {
                global_irq_guard guard;
                cnow = info->state->icount;
            }
            if (cnow.rng == cprev.rng && cnow.dsr == cprev.dsr && cnow.dcd == cprev.dcd &&
                cnow.cts == cprev.cts)
                return -EIO;
            if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) ||
                ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
                ((arg & TIOCM_CAR) && cnow.dcd != cprev.dcd) ||
                ((arg & TIOCM_CTS) && cnow.cts != cprev.cts))
                return 0;
            cprev = cnow;
        }
    }
    case TIOCGICOUNT: {
        async_icount cnow;
        {
            global_irq_guard guard;
            cnow = info->state->icount;
        }
        serial_icounter_struct out{};
        out.cts = int(cnow.cts);
        out.dsr = int(cnow.dsr);
        out.rng = int(cnow.rng);
        out.dcd = int(cnow.dcd);
        out.rx = int(cnow.rx);
        out.tx = int(cnow.tx);
        out.frame = int(cnow.frame);
        out.overrun = int(cnow.overrun);
        out.parity = int(cnow.parity);
        out.brk = int(cnow.brk);
        out.buf_overrun = int(cnow.buf_overrun);
        return copy_to_user(reinterpret_cast<void*>(arg), &out, sizeof(out)) ? -EFAULT : 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int rs_read_proc(char* page, char** start, off_t off, int count, int* eof, void*)
{
    char line[200];
    int len = 0;
    *start = reinterpret_cast<char*>(1);
    if (off == 0) {
        len = sprintf(line, "serinfo:1.0 driver:%s\n", serial_version);
    } else if (off >= 1 && off <= NR_PORTS) {
        serial_state* state = &rs_table[off - 1];
        len = sprintf(line, "%d: uart:%s port:%X irq:%d", state->line, uart_config[state->type].name,
                      state->port, state->irq);
        if (!state->port || state->type == PORT_UNKNOWN) {
            len += sprintf(line + len, "\n");
        } else {
            u8 status, control;
            {
                global_irq_guard guard;
                status = state_in(state, UART_MSR);
                control = state->info ? u8(state->info->MCR) : state_in(state, UART_MCR);
            }
            char stat_buf[30] = "";
            if (control & UART_MCR_RTS)
                strcat(stat_buf, "|RTS");
            if (status & UART_MSR_CTS)
                strcat(stat_buf, "|CTS");
            if (control & UART_MCR_DTR)
                strcat(stat_buf, "|DTR");
            if (status & UART_MSR_DSR)
                strcat(stat_buf, "|DSR");
            if (status & UART_MSR_DCD)
                strcat(stat_buf, "|CD");
            if (status & UART_MSR_RI)
                strcat(stat_buf, "|RI");
            if (state->info && state->info->quot)
                len += sprintf(line + len, " baud:%d", state->baud_base / state->info->quot);
            len += sprintf(line + len, " tx:%d rx:%d", state->icount.tx, state->icount.rx);
            if (state->icount.frame)
                len += sprintf(line + len, " fe:%d", state->icount.frame);
            if (state->icount.parity)
                len += sprintf(line + len, " pe:%d", state->icount.parity);
            if (state->icount.brk)
                len += sprintf(line + len, " brk:%d", state->icount.brk);
            if (state->icount.overrun)
                len += sprintf(line + len, " oe:%d", state->icount.overrun);
            len += sprintf(line + len, " %s\n", stat_buf[0] ? stat_buf + 1 : "");
        }
        if (off == NR_PORTS)
            *eof = 1;
    } else
        return 0;
    if (len > count)
        return 0;
    memcpy(page, line, size_t(len));
    return len;
}

}  // namespace

// Detection of the UART at a configured port, with interrupts globally
// disabled; type 0 when nothing answers.
void autoconfig(serial_state* state)
{
    state->type = PORT_UNKNOWN;
    if (!state->port)
        return;
    global_irq_guard guard;

    // Existence: the interrupt-enable register must read back 0.
    u8 scratch = state_in(state, UART_IER);
    state_out(state, UART_IER, 0);
    outb(0xff, 0x80);  // the bus must not still hold the value just written
    u8 scratch2 = state_in(state, UART_IER);
    state_out(state, UART_IER, scratch);
    if (scratch2)
        return;

    if (!(state->flags & ASYNC_SKIP_TEST)) {
        u8 saved_mcr = state_in(state, UART_MCR);
        state_out(state, UART_MCR, UART_MCR_LOOP | saved_mcr);
        state_out(state, UART_MCR, UART_MCR_LOOP | 0x0A);
        u8 status1 = state_in(state, UART_MSR) & 0xF0;
        state_out(state, UART_MCR, saved_mcr);
        if (status1 != 0x90)
            return;
    }

    u8 save_lcr = state_in(state, UART_LCR);
    state_out(state, UART_LCR, 0xBF);
    state_out(state, UART_EFR, 0);
    state_out(state, UART_LCR, 0);
    state_out(state, UART_FCR, UART_FCR_ENABLE_FIFO);
    switch (state_in(state, UART_IIR) >> 6) {
    case 0: state->type = PORT_16450; break;
    case 1: state->type = PORT_UNKNOWN; break;
    case 2: state->type = PORT_16550; break;
    case 3: state->type = PORT_16550A; break;
    }
    if (state->type == PORT_16550A) {
        state_out(state, UART_LCR, save_lcr | UART_LCR_DLAB);
        if (state_in(state, UART_EFR) == 0)
            state->type = PORT_16650;
        else {
            state_out(state, UART_LCR, 0xBF);
            if (state_in(state, UART_EFR) == 0)
                state->type = PORT_16650V2;
        }
    }
    if (state->type == PORT_16550A) {
        state_out(state, UART_LCR, save_lcr | UART_LCR_DLAB);
        state_out(state, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
        u8 status1 = state_in(state, UART_IIR) >> 5;
        state_out(state, UART_LCR, 0);
        u8 status2 = state_in(state, UART_IIR) >> 5;
        if (status1 == 7 && status2 == 6)
            state->type = PORT_16750;
        state_out(state, UART_FCR, UART_FCR_ENABLE_FIFO);
    }
    state_out(state, UART_LCR, save_lcr);
    if (state->type == PORT_16450) {
        u8 s = state_in(state, UART_SCR);
        state_out(state, UART_SCR, 0xa5);
        u8 s1 = state_in(state, UART_SCR);
        state_out(state, UART_SCR, 0x5a);
        u8 s2 = state_in(state, UART_SCR);
        state_out(state, UART_SCR, s);
        if (s1 != 0xa5 || s2 != 0x5a)
            state->type = PORT_8250;
    }
    state->xmit_fifo_size = uart_config[state->type].dfl_xmit_fifo_size;
    if (state->type == PORT_UNKNOWN)
        return;
    request_region(unsigned(state->port), 8, "serial(auto)");
    state_out(state, UART_MCR, 0);
    state_out(state, UART_FCR, UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    (void)state_in(state, UART_RX);
    state_out(state, UART_IER, 0);
}

int detect_uart_irq(serial_state* state)
{
    int icp = 0;
    u8 save_icp = 0;
    if (state->flags & ASYNC_FOURPORT) {
        icp = (state->port & 0xFE0) | 0x01F;
        save_icp = inb(u16(icp));
        outb(0x80, u16(icp));
        (void)inb(u16(icp));
    }
    (void)probe_irq_off(probe_irq_on());
    u8 save_mcr = state_in(state, UART_MCR);
    u8 save_ier = state_in(state, UART_IER);
    state_out(state, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
    unsigned long irqs = probe_irq_on();
    state_out(state, UART_MCR, 0);
    udelay(10);
    if (state->flags & ASYNC_FOURPORT)
        state_out(state, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    else
        state_out(state, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    state_out(state, UART_IER, 0x0f);
    (void)state_in(state, UART_LSR);
    (void)state_in(state, UART_RX);
    (void)state_in(state, UART_IIR);
    (void)state_in(state, UART_MSR);
    state_out(state, UART_TX, 0xFF);
    udelay(20);
    int irq = probe_irq_off(irqs);
    state_out(state, UART_MCR, save_mcr);
    state_out(state, UART_IER, save_ier);
    if (state->flags & ASYNC_FOURPORT)
        outb(save_icp, u16(icp));
    return irq < 0 ? 0 : irq;
}

int rs_init()
{
    init_bh(SERIAL_BH, do_serial_bh);
    timer_table[RS_TIMER].fn = rs_timer;
    timer_table[RS_TIMER].expires = 0;
    fill_rs_table();
    for (int i = 0; i < NR_IRQS; i++) {
        IRQ_ports[i] = nullptr;
        IRQ_timeout[i] = 0;
        rs_multiport[i] = rs_multiport_struct{};
    }
    // The console's line keeps its interrupt to itself.
    console* co = serial_console_record();
    if (co && (co->flags & CON_CONSDEV) && co->index >= 0 && co->index < NR_PORTS) {
        for (int i = 0; i < NR_PORTS; i++)
            if (i != co->index && rs_table[i].irq == rs_table[co->index].irq)
                rs_table[i].irq = 0;
    }
    printk("<6>%s version %s with", serial_name, serial_version);
    if (CONFIG_INSTALL_BUILD)
        printk(" no serial options enabled\n");
    else {
        printk(" MANY_PORTS");
        printk(" MULTIPORT");
        printk(" SHARE_IRQ");
        printk(" enabled\n");
    }

    tty_driver& d = serial_driver;
    d = tty_driver{};
    d.magic = TTY_DRIVER_MAGIC;
    d.driver_name = "serial";
    d.name = "ttyS";
    d.major = 4;
    d.minor_start = 64;
    d.num = NR_PORTS;
    d.type = TTY_DRIVER_TYPE_SERIAL;
    d.subtype = SERIAL_TYPE_NORMAL_;
    d.init_termios = tty_std_termios;
    d.init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    d.flags = TTY_DRIVER_REAL_RAW;
    d.refcount = &serial_refcount;
    d.table = serial_table;
    d.termios_table = serial_termios;
    d.termios_locked = serial_termios_locked;
    d.open = rs_open;
    d.close = rs_close;
    d.write = rs_write;
    d.put_char = rs_put_char;
    d.flush_chars = rs_flush_chars;
    d.write_room = rs_write_room;
    d.chars_in_buffer = rs_chars_in_buffer;
    d.flush_buffer = rs_flush_buffer;
    d.ioctl = rs_ioctl;
    d.throttle = rs_throttle;
    d.unthrottle = rs_unthrottle;
    d.send_xchar = rs_send_xchar;
    d.set_termios = rs_set_termios;
    d.stop = rs_stop;
    d.start = rs_start;
    d.hangup = rs_hangup;
    d.break_ctl = rs_break;
    d.wait_until_sent = rs_wait_until_sent;
    d.read_proc = rs_read_proc;

    callout_driver = serial_driver;
    callout_driver.name = "cua";
    callout_driver.major = 5;
    callout_driver.subtype = SERIAL_TYPE_CALLOUT_;
    callout_driver.read_proc = nullptr;
    callout_driver.proc_entry = nullptr;

    if (tty_register_driver(&serial_driver))
        panic("Couldn't register serial driver\n");
    if (tty_register_driver(&callout_driver))
        panic("Couldn't register callout driver\n");

    for (int i = 0; i < NR_PORTS; i++) {
        serial_state* state = &rs_table[i];
        state->magic = SSTATE_MAGIC;
        state->line = i;
        state->type = PORT_UNKNOWN;
        state->custom_divisor = 0;
        state->close_delay = 5 * HZ / 10;
        state->closing_wait = 30 * HZ;
        state->normal_termios = serial_driver.init_termios;
        state->callout_termios = callout_driver.init_termios;
        state->icount = async_icount{};
        state->info = nullptr;
        if (state->irq == 2)
            state->irq = 9;
        if (check_region(unsigned(state->port), 8))
            continue;
        if (state->flags & ASYNC_BOOT_AUTOCONF)
            autoconfig(state);
    }
    for (int i = 0; i < NR_PORTS; i++) {
        serial_state* state = &rs_table[i];
        if (state->type == PORT_UNKNOWN)
            continue;
        if ((state->flags & ASYNC_BOOT_AUTOCONF) && (state->flags & ASYNC_AUTO_IRQ) && state->port)
            state->irq = detect_uart_irq(state);
        printk("<6>ttyS%02d%s at 0x%04x (irq = %d) is a %s\n", state->line,
               (state->flags & ASYNC_FOURPORT) ? " FourPort" : "", state->port, state->irq,
               uart_config[state->type].name);
    }
    return 0;
}

int serial_driver_ier(int line)
{
    if (line < 0 || line >= NR_PORTS)
        return -1;
    const async_struct* info = rs_table[line].info;
    return info ? info->IER : -1;
}

int register_serial(serial_struct* req)
{
    global_irq_guard guard;
    int i;
    for (i = 0; i < NR_PORTS; i++)
        if (rs_table[i].port == req->port)
            break;
    if (i == NR_PORTS) {
        for (i = 0; i < NR_PORTS; i++)
            if (rs_table[i].type == PORT_UNKNOWN && rs_table[i].count == 0)
                break;
    }
    if (i == NR_PORTS)
        return -1;
    serial_state* state = &rs_table[i];
    if (state->count) {
        printk("Couldn't configure serial #%d (port=%d,irq=%d): device already open\n", i,
               req->port, req->irq);
        return -1;
    }
    state->irq = req->irq;
    state->port = req->port;
    state->flags = u32(req->flags);
    autoconfig(state);
    if (state->type == PORT_UNKNOWN) {
        printk("register_serial(): autoconfig failed\n");
        return -1;
    }
    if ((state->flags & ASYNC_AUTO_IRQ) && state->port)
        state->irq = detect_uart_irq(state);
    printk("<6>tty%02d at 0x%04x (irq = %d) is a %s\n", state->line, state->port, state->irq,
           uart_config[state->type].name);
    return state->line;
}

void unregister_serial(int line)
{
    if (line < 0 || line >= NR_PORTS)
        return;
    global_irq_guard guard;
    serial_state* state = &rs_table[line];
    if (state->info && state->info->tty)
        tty_hangup(state->info->tty);
    state->type = PORT_UNKNOWN;
    printk("<6>tty%02d unloaded\n", line);
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(register_serial);
EXPORT_SYMBOL(unregister_serial);
}  // namespace
