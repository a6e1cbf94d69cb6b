// The battery-backed clock as a character device: date, time and alarm
// ioctls, and its interrupts (alarm, update-ended, periodic) read as
// counts.
#include <vemox/rtc.h>
#include <vemox/miscdevice.h>
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/capability.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/timer.h>
#include <vemox/wait.h>
#include <vemox/tty.h>
#include <vemox/poll.h>
#include <asm/uaccess.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include "../../i386/time_cmos.h"
#include "reader_wait.h"

// Operation tables and records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


namespace {

enum {
    RTC_SECONDS_ALARM = 1,
    RTC_MINUTES_ALARM = 3,
    RTC_HOURS_ALARM = 5,
    RTC_INTR_FLAGS = 0x0C,  // status C
    RTC_VALID = 0x0D,       // status D
};
constexpr u8 RTC_PIE = 0x40, RTC_AIE = 0x20, RTC_UIE = 0x10;
constexpr u8 RTC_VRT = 0x80;

constexpr u8 RTC_IS_OPEN = 0x01, RTC_TIMER_ON = 0x02;
u8 rtc_status;
unsigned long rtc_freq;
volatile unsigned long rtc_irq_data;
waitqueue* rtc_wait;
timer_list rtc_irq_timer;
u32 epoch = 1900;

unsigned long lost_irq_period() { return 100 / rtc_freq + 2; }

void rtc_interrupt(int, void*, register_frame*)
{
    rtc_irq_data = ((rtc_irq_data + 0x100) & ~0xFFul) | (CMOS_READ(RTC_INTR_FLAGS) & 0xF0);
    wake_up_interruptible(&rtc_wait);
    if (rtc_status & RTC_TIMER_ON)
        mod_timer(&rtc_irq_timer, jiffies + lost_irq_period());
}

void rtc_dropped_irq(unsigned long)
{
    printk("<6>rtc: lost some interrupts at %ldHz.\n", long(rtc_freq));
    mod_timer(&rtc_irq_timer, jiffies + lost_irq_period());
    global_irq_guard g;
    // The flags an interrupt recorded since the last read stay: the late
    // interrupt itself has just read them out of the chip, so the chip may
    // say nothing now although a periodic interrupt did come.
    rtc_irq_data = (rtc_irq_data + ((rtc_freq / 100) << 8)) | (CMOS_READ(RTC_INTR_FLAGS) & 0xF0);
}

void mask_rtc_irq_bit(u8 bit)
{
    global_irq_guard g;
    CMOS_WRITE(CMOS_READ(RTC_CONTROL) & ~bit, RTC_CONTROL);
    CMOS_READ(RTC_INTR_FLAGS);
    rtc_irq_data = 0;
}

void set_rtc_irq_bit(u8 bit)
{
    global_irq_guard g;
    CMOS_WRITE(CMOS_READ(RTC_CONTROL) | bit, RTC_CONTROL);
    CMOS_READ(RTC_INTR_FLAGS);
    rtc_irq_data = 0;
}

void get_rtc_time(rtc_time* t)
{
    // Wait out an update in progress (it lasts under 2 ms), at most 20 ms.
    unsigned long start = jiffies;
    if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
        while (jiffies - start <= 1)
            asm volatile("" ::: "memory");
    *t = {};
    unsigned year;
    {
        global_irq_guard g;
        t->tm_sec = int(bcd2bin(CMOS_READ(RTC_SECONDS)));
        t->tm_min = int(bcd2bin(CMOS_READ(RTC_MINUTES)));
        t->tm_hour = int(bcd2bin(CMOS_READ(RTC_HOURS)));
        t->tm_mday = int(bcd2bin(CMOS_READ(RTC_DAY_OF_MONTH)));
        t->tm_mon = int(bcd2bin(CMOS_READ(RTC_MONTH))) - 1;
        year = bcd2bin(CMOS_READ(RTC_YEAR));
    }
    t->tm_year = rtc_chip_year_to_tm(year, epoch);
}

void get_rtc_alm_time(rtc_time* t)
{
    *t = {};
    global_irq_guard g;
    t->tm_sec = int(bcd2bin(CMOS_READ(RTC_SECONDS_ALARM)));
    t->tm_min = int(bcd2bin(CMOS_READ(RTC_MINUTES_ALARM)));
    t->tm_hour = int(bcd2bin(CMOS_READ(RTC_HOURS_ALARM)));
}

int put_time(const rtc_time& t, unsigned long arg)
{
    return copy_to_user(reinterpret_cast<void*>(arg), &t, sizeof(t)) ? -EFAULT : 0;
}

int rtc_ioctl(inode*, file*, unsigned int cmd, unsigned long arg)
{
    rtc_time t;
    switch (cmd) {
    case RTC_AIE_OFF: mask_rtc_irq_bit(RTC_AIE); return 0;
    case RTC_AIE_ON: set_rtc_irq_bit(RTC_AIE); return 0;
    case RTC_UIE_OFF: mask_rtc_irq_bit(RTC_UIE); return 0;
    case RTC_UIE_ON: set_rtc_irq_bit(RTC_UIE); return 0;
    case RTC_PIE_OFF:
        mask_rtc_irq_bit(RTC_PIE);
        if (rtc_status & RTC_TIMER_ON) {
            rtc_status &= ~RTC_TIMER_ON;
            del_timer(&rtc_irq_timer);
        }
        return 0;
    case RTC_PIE_ON:
        if (rtc_freq > 64 && !capable(CAP_SYS_RESOURCE))
            return -EACCES;
        if (!(rtc_status & RTC_TIMER_ON)) {
            rtc_status |= RTC_TIMER_ON;
            rtc_irq_timer.expires = jiffies + lost_irq_period();
            add_timer(&rtc_irq_timer);
        }
        set_rtc_irq_bit(RTC_PIE);
        return 0;
    case RTC_ALM_READ:
        get_rtc_alm_time(&t);
        return put_time(t, arg);
    case RTC_ALM_SET: {
        if (copy_from_user(&t, reinterpret_cast<void*>(arg), sizeof(t)))
            return -EFAULT;
        u8 hrs = rtc_alarm_reg(t.tm_hour, 24), min = rtc_alarm_reg(t.tm_min, 60),
           sec = rtc_alarm_reg(t.tm_sec, 60);
        global_irq_guard g;
        CMOS_WRITE(hrs, RTC_HOURS_ALARM);
        CMOS_WRITE(min, RTC_MINUTES_ALARM);
        CMOS_WRITE(sec, RTC_SECONDS_ALARM);
        return 0;
    }
    case RTC_RD_TIME:
        get_rtc_time(&t);
        return put_time(t, arg);
    case RTC_SET_TIME: {
        if (!capable(CAP_SYS_TIME))
            return -EACCES;
        if (copy_from_user(&t, reinterpret_cast<void*>(arg), sizeof(t)))
            return -EFAULT;
        rtc_chip_time c;
        if (int err = rtc_time_to_chip(t, epoch, &c))
            return err;
        global_irq_guard g;
        u8 save_control = CMOS_READ(RTC_CONTROL);
        CMOS_WRITE(save_control | RTC_SET, RTC_CONTROL);
        u8 save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
        CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);
        CMOS_WRITE(c.year, RTC_YEAR);
        CMOS_WRITE(c.mon, RTC_MONTH);
        CMOS_WRITE(c.day, RTC_DAY_OF_MONTH);
        CMOS_WRITE(c.hour, RTC_HOURS);
        CMOS_WRITE(c.min, RTC_MINUTES);
        CMOS_WRITE(c.sec, RTC_SECONDS);
        CMOS_WRITE(save_control, RTC_CONTROL);
        CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);
        return 0;
    }
    case RTC_IRQP_READ:
        return put_user(u32(rtc_freq), reinterpret_cast<u32*>(arg));
    case RTC_IRQP_SET: {
        if (arg < 2 || arg > 8192)
            return -EINVAL;
        if (arg > 64 && !capable(CAP_SYS_RESOURCE))
            return -EACCES;
        if (arg & (arg - 1))
            return -EINVAL;
        rtc_freq = arg;
        global_irq_guard g;
        u8 val = CMOS_READ(RTC_FREQ_SELECT) & 0xF0;
        CMOS_WRITE(u8(val | rtc_rate_select(arg)), RTC_FREQ_SELECT);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

ssize_t rtc_read(file* f, char* buf, size_t count, s64*)
{
    if (count < sizeof(u32))
        return -EINVAL;
    waitqueue wait = {current, nullptr};
    add_wait_queue(&rtc_wait, &wait);
    ssize_t retval = 0;
    unsigned long data;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        data = __atomic_exchange_n(&rtc_irq_data, 0ul, __ATOMIC_SEQ_CST);
        if (data)
            break;
        retval = reader_wait_error(f->f_flags & O_NONBLOCK);
        if (retval)
            break;
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&rtc_wait, &wait);
    if (retval)
        return retval;
    if (put_user(u32(data), reinterpret_cast<u32*>(buf)))
        return -EFAULT;
    return sizeof(u32);
}

unsigned int rtc_poll(file* f, poll_table_struct* wait)
{
    poll_wait(f, &rtc_wait, wait);
    return rtc_irq_data ? POLLIN | POLLRDNORM : 0;
}

int rtc_open(inode*, file*)
{
    if (rtc_status & RTC_IS_OPEN)
        return -EBUSY;
    rtc_status |= RTC_IS_OPEN;
    rtc_irq_data = 0;
    return 0;
}

int rtc_release(inode*, file*)
{
    {
        global_irq_guard g;
        CMOS_WRITE(CMOS_READ(RTC_CONTROL) & 0x8F, RTC_CONTROL);
        CMOS_READ(RTC_INTR_FLAGS);
    }
    if (rtc_status & RTC_TIMER_ON) {
        rtc_status &= ~RTC_TIMER_ON;
        del_timer(&rtc_irq_timer);
    }
    rtc_irq_data = 0;
    rtc_status &= ~RTC_IS_OPEN;
    return 0;
}

s64 rtc_llseek(file*, s64, int) { return -ESPIPE; }

// llseek read write readdir poll ioctl mmap open close release
file_operations rtc_fops = {rtc_llseek, rtc_read, nullptr,  nullptr, rtc_poll,
                            rtc_ioctl,  nullptr,  rtc_open, nullptr, rtc_release};
misc_device rtc_dev = {RTC_MINOR, "rtc", &rtc_fops, nullptr, nullptr};

}  // namespace

int get_rtc_status(char* buf)
{
    rtc_status_regs r;
    get_rtc_time(&r.now);
    get_rtc_alm_time(&r.alarm);
    {
        global_irq_guard g;
        r.reg_d = CMOS_READ(RTC_VALID);
        r.reg_b = CMOS_READ(RTC_CONTROL);
    }
    r.epoch = epoch;
    r.freq = rtc_freq;
    return rtc_format_status(buf, r);
}

int rtc_init()
{
    printk("<6>Real Time Clock Driver v%s\n", "1.09");
    if (request_irq(8, rtc_interrupt, SA_INTERRUPT, "rtc", nullptr)) {
        printk("<3>rtc: IRQ %d is not free.\n", 8);
        return -EIO;
    }
    misc_register(&rtc_dev);
    request_region(0x70, 0x10, "rtc");
    init_timer(&rtc_irq_timer);
    rtc_irq_timer.function = rtc_dropped_irq;
    init_waitqueue(&rtc_wait);
    global_irq_guard g;
    CMOS_WRITE(u8((CMOS_READ(RTC_FREQ_SELECT) & 0xF0) | 0x06), RTC_FREQ_SELECT);
    rtc_freq = 1024;
    return 0;
}
