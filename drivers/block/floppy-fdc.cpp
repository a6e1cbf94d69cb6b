// The floppy controller's operation machine: drive selection and motors,
// change-line detection, specify/rate/perpendicular set-up, seeks and
// recalibrations, resets, the interrupt handler, the driver lock, the
// continuations and the timers. One step of one operation is pending at a
// time: the interrupt (do_floppy), a timer (fd_timer) or the deferred
// routine (floppy_tq). Steps run in bottom halves, so they never overlap.
#include "floppy.h"
#include <vemox/blkdev.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/timer.h>
#include <vemox/tqueue.h>
#include <vemox/wait.h>
#include <vemox/mm.h>
#include <vemox/vmalloc.h>
#include <asm/bitops.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/softirq.h>
#include <asm/system.h>
#include <uapi/errno.h>

namespace floppy {

floppy_drive_struct drive_state[N_DRIVE];
floppy_write_errors write_errors[N_DRIVE];
floppy_raw_cmd* raw_cmd;
floppy_raw_cmd default_raw_cmd;
const cont_t* cont;
int command_status = -1;
int fdc_busy;
int usage_count;
unsigned long fake_change;
int* errors;
int format_errors;
int probing;
unsigned long lastredo;
floppy_format* _floppy;

namespace {

waitqueue* fdc_wait;
waitqueue* command_done;
spinlock_t floppy_usage_lock = SPIN_LOCK_UNLOCKED;
int irqdma_allocated;
int blind_seek;
// The cylinder the last seek asked for, and whether that seek was only to
// clear the change line.
int seek_target;
bool seek_for_change;
int hlt_disabled;
void (*volatile do_floppy)();
void (*lasthandler)();
unsigned long interruptjiffies;
const char* timeout_message;
unsigned long debugtimer;

void (*floppy_tq_routine)();
void run_floppy_tq(void*)
{
    void (*f)() = floppy_tq_routine;
    if (f)
        f();
}
tqueue_entry floppy_tq = {nullptr, 0, run_floppy_tq, nullptr};

void floppy_shutdown(unsigned long);
timer_list fd_timeout = {nullptr, nullptr, 0, 0, floppy_shutdown};
timer_list fd_timer = {nullptr, nullptr, 0, 0, nullptr};
void motor_off_callback(unsigned long nr);
timer_list motor_off_timer[N_DRIVE] = {
    {nullptr, nullptr, 0, 0, motor_off_callback}, {nullptr, nullptr, 0, 1, motor_off_callback},
    {nullptr, nullptr, 0, 2, motor_off_callback}, {nullptr, nullptr, 0, 3, motor_off_callback},
    {nullptr, nullptr, 0, 4, motor_off_callback}, {nullptr, nullptr, 0, 5, motor_off_callback},
    {nullptr, nullptr, 0, 6, motor_off_callback}, {nullptr, nullptr, 0, 7, motor_off_callback},
};

void debugt(const char* message)
{
    if (DP().drive_flags & FD_DEBUG)
        printk("%s dtime=%lu\n", message, jiffies - debugtimer);
}

void floppy_disable_hlt()
{
    unsigned long flags;
    local_irq_save(flags);
    if (!hlt_disabled) {
        hlt_disabled = 1;
        disable_hlt();
    }
    local_irq_restore(flags);
}

void floppy_enable_hlt()
{
    unsigned long flags;
    local_irq_save(flags);
    if (hlt_disabled) {
        hlt_disabled = 0;
        enable_hlt();
    }
    local_irq_restore(flags);
}

// ---------------------------------------------------------------------------
// DMA: the ISA controller's channel, or the driver moving the bytes itself
// through the FIFO in its interrupt handler ("virtual" DMA).

struct dma_regs {
    u16 addr, count, page, mask, mode, clear_ff;
};

dma_regs dma_ports(unsigned chan)
{
    static const u16 pages[8] = {0x87, 0x83, 0x81, 0x82, 0x8f, 0x8b, 0x89, 0x8a};
    if (chan < 4)
        return {u16(chan << 1), u16((chan << 1) + 1), pages[chan], 0x0a, 0x0b, 0x0c};
    return {u16(0xc0 + ((chan & 3) << 2)), u16(0xc2 + ((chan & 3) << 2)), pages[chan & 7], 0xd4, 0xd6,
            0xd8};
}

void dma_mask(unsigned chan) { outb(u8(0x04 | (chan & 3)), dma_ports(chan).mask); }
void dma_unmask(unsigned chan) { outb(u8(chan & 3), dma_ports(chan).mask); }

int hard_request_dma(unsigned chan, const char* name) { return request_dma(chan, name); }
void hard_free_dma(unsigned chan) { free_dma(chan); }

int hard_get_dma_residue(unsigned chan)
{
    dma_regs r = dma_ports(chan);
    outb(0, r.clear_ff);
    unsigned count = 1 + inb(r.count);
    count += unsigned(inb(r.count)) << 8;
    count &= 0xffff;
    return int(chan <= 3 ? count : count << 1);
}

int hard_dma_setup(char* addr, unsigned long size, int mode, int)
{
    unsigned long phys = __pa(reinterpret_cast<unsigned long>(addr));
    if (!use_virtual_dma && (phys >> 16) != ((phys + size - 1) >> 16)) {
        printk("DMA crossing 64-K boundary %p-%p\n", addr, addr + size);
        return -1;
    }
    unsigned chan = unsigned(FLOPPY_DMA);
    dma_regs r = dma_ports(chan);
    dma_mask(chan);
    outb(0, r.clear_ff);
    outb(u8(mode | (chan & 3)), r.mode);
    outb(u8(phys >> 16), r.page);
    unsigned long a = chan <= 3 ? phys : phys >> 1;
    outb(u8(a), r.addr);
    outb(u8(a >> 8), r.addr);
    unsigned long c = (chan <= 3 ? size : size >> 1) - 1;
    outb(u8(c), r.count);
    outb(u8(c >> 8), r.count);
    dma_unmask(chan);
    return 0;
}

char* hard_mem_alloc(unsigned long size)
{
    unsigned long order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL | GFP_DMA, order));
}

// Virtual DMA.
char* vdma_mem_addr;
unsigned long vdma_mem_size;
int vdma_direction;  // 1: to the controller
int vdma_in_progress;
int vdma_residue;
int vdma_port;

int vdma_request_dma(unsigned, const char*) { return 0; }
void vdma_nop(unsigned) {}
int vdma_get_dma_residue(unsigned) { return int(vdma_mem_size) + vdma_residue; }

int vdma_dma_setup(char* addr, unsigned long size, int mode, int io)
{
    vdma_port = io;
    vdma_direction = mode == 0x48;
    vdma_mem_addr = addr;
    vdma_mem_size = size;
    vdma_residue = 0;
    vdma_in_progress = 1;
    return 0;
}

char* vdma_mem_alloc(unsigned long size)
{
    return reinterpret_cast<char*>(vmalloc(size));
}

struct fd_routine_l {
    int (*request_dma)(unsigned chan, const char* name);
    void (*free_dma)(unsigned chan);
    int (*get_dma_residue)(unsigned chan);
    char* (*dma_mem_alloc)(unsigned long size);
    int (*dma_setup)(char* addr, unsigned long size, int mode, int io);
};
const fd_routine_l fd_routine[2] = {
    {hard_request_dma, hard_free_dma, hard_get_dma_residue, hard_mem_alloc, hard_dma_setup},
    {vdma_request_dma, vdma_nop, vdma_get_dma_residue, vdma_mem_alloc, vdma_dma_setup},
};


void fd_chose_dma_mode(char* addr, unsigned long size)
{
    if (can_use_virtual_dma == 2)
        use_virtual_dma = !fd_dma_reachable(addr, size) ||
                          (__pa(reinterpret_cast<unsigned long>(addr)) >> 16) !=
                              ((__pa(reinterpret_cast<unsigned long>(addr)) + size - 1) >> 16);
    else
        use_virtual_dma = can_use_virtual_dma & 1;
}

// Moves bytes between memory and the FIFO while the controller asks for
// them; the end of the phase runs the ordinary interrupt handler.
void floppy_interrupt(int irq, void* dev_id, register_frame* regs);
void floppy_hardint(int irq, void* dev_id, register_frame* regs)
{
    if (!vdma_in_progress) {
        floppy_interrupt(irq, dev_id, regs);
        return;
    }
    int base = vdma_port;
    u8 st = 0;
    while (vdma_mem_size) {
        st = inb(u16(base + FD_STATUS));
        if ((st & (STATUS_READY | STATUS_DMA)) != (STATUS_READY | STATUS_DMA))
            break;
        if (vdma_direction)
            outb(u8(*vdma_mem_addr), u16(base + FD_DATA));
        else
            *vdma_mem_addr = char(inb(u16(base + FD_DATA)));
        vdma_mem_addr++;
        vdma_mem_size--;
    }
    st = inb(u16(base + FD_STATUS));
    if (st & STATUS_DMA)
        return;
    vdma_residue += int(vdma_mem_size);
    vdma_mem_size = 0;
    vdma_in_progress = 0;
    floppy_interrupt(irq, dev_id, regs);
}

void setup_DMA();

// ---------------------------------------------------------------------------
// Timers and waiting.

void empty_timer(unsigned long data) { reinterpret_cast<void (*)()>(data)(); }

// 1: the caller stops (a timer or a reset continues); 0: go on at once.
int wait_for_completion(unsigned long deadline, void (*function)())
{
    if (reset_pending()) {
        reset_fdc();
        return 1;
    }
    if (long(jiffies - deadline) >= 0)
        return 0;
    del_timer(&fd_timer);
    fd_timer.function = empty_timer;
    fd_timer.data = reinterpret_cast<unsigned long>(function);
    fd_timer.expires = deadline;
    add_timer(&fd_timer);
    return 1;
}

void do_wakeup()
{
    reschedule_timeout(-2, "do wakeup", 0);
    cont = nullptr;
    command_status += 2;
    wake_up(&command_done);
}


}  // namespace

// Bytes of the last transfer that did not move: the ISA channel's count, or
// what the interrupt handler had left when the controller stopped asking.
int fd_get_dma_residue() { return fd_routine[use_virtual_dma & 1].get_dma_residue(unsigned(FLOPPY_DMA)); }

void empty() {}
static void empty_done(int) {}

const cont_t wakeup_cont = {empty, do_wakeup, empty, empty_done};
const cont_t intr_cont = {empty, process_fd_request, empty, empty_done};

void generic_done(int result)
{
    command_status = result;
    cont = &wakeup_cont;
}

void generic_success() { cont->done(1); }
void generic_failure() { cont->done(0); }
void success_and_wakeup()
{
    generic_success();
    cont->redo();
}

void schedule_bh(void (*handler)())
{
    floppy_tq_routine = handler;
    queue_task(&floppy_tq, &tq_immediate);
    mark_bh(IMMEDIATE_BH);
}

void cancel_activity()
{
    do_floppy = nullptr;
    floppy_tq_routine = empty;
    del_timer(&fd_timer);
}

void stop_timeout() { del_timer(&fd_timeout); }

void reschedule_timeout(int drive, const char* message, int marg)
{
    if (drive == -1)
        drive = current_drive;
    del_timer(&fd_timeout);
    if (drive < 0 || drive >= N_DRIVE) {
        fd_timeout.expires = jiffies + 20UL * HZ;
        drive = 0;
    } else {
        fd_timeout.expires = jiffies + drive_params[drive].timeout_ticks;
    }
    add_timer(&fd_timeout);
    if (drive_params[drive].drive_flags & FD_DEBUG) {
        DPRINT("reschedule timeout ");
        printk(message, marg);
        printk("\n");
    }
    timeout_message = message;
}

void is_alive(const char* message)
{
    if (fdc_busy && command_status < 2 && !timer_pending(&fd_timeout))
        DPRINT("timeout handler died: %s\n", message);
}

void show_floppy()
{
    printk("\n");
    printk("floppy driver state\n");
    printk("-------------------\n");
    printk("now=%lu last interrupt=%lu diff=%lu last called handler=%p\n", jiffies, interruptjiffies,
           jiffies - interruptjiffies, reinterpret_cast<void*>(lasthandler));
    printk("timeout_message=%s\n", timeout_message);
    show_fifo_log();
    printk("last redo_fd_request at %lu\n", lastredo);
    for (int i = 0; i < resultsize; i++)
        printk("%2x ", reply_buffer[i]);
    printk("\n");
    printk("status=%x\n", fd_inb(FD_STATUS));
    printk("fdc_busy=%d\n", fdc_busy);
    if (do_floppy)
        printk("DEVICE_INTR=%p\n", reinterpret_cast<void*>(do_floppy));
    if (floppy_tq.sync & 1)
        printk("floppy_tq.routine=%p\n", reinterpret_cast<void*>(floppy_tq_routine));
    if (timer_pending(&fd_timer))
        printk("fd_timer.function=%p\n", reinterpret_cast<void*>(fd_timer.function));
    if (timer_pending(&fd_timeout)) {
        printk("timer_table=%p\n", reinterpret_cast<void*>(fd_timeout.function));
        printk("expires=%lu\n", fd_timeout.expires - jiffies);
        printk("now=%lu\n", jiffies);
    }
    printk("cont=%p\n", static_cast<const void*>(cont));
    printk("CURRENT=%p\n", static_cast<void*>(fd_current()));
    printk("command_status=%d\n", command_status);
    printk("\n");
}

namespace {

void floppy_shutdown(unsigned long)
{
    if (!initialising)
        show_floppy_limited();
    cancel_activity();
    floppy_enable_hlt();
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    fd_disable_dma();
    spin_unlock_irqrestore(&dma_spin_lock, flags);
    if (!initialising)
        DPRINT("floppy timeout called\n");
    set_reset_pending(true);
    if (cont) {
        // With rw_cont, the operation that timed out may be one before the
        // queue's turn (process_fd_request has handed over, redo has not
        // run): a request still waiting for its turn, or the plug, is no
        // part of it.
        if (cont != &rw_cont)
            cont->done(0);
        else if (serving_request())
            fail_whole_request();
        cont->redo();
    } else {
        // The lock's holder is between two operations in process context
        // (copying a command in, say) and hands the controller over itself;
        // serving the queue now would release the lock under it. Its next
        // operation keeps a time-out.
        printk("no cont in shutdown!\n");
        reschedule_timeout(-2, "no cont in shutdown", 0);
    }
    is_alive("floppy shutdown");
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection, motors and the change line.

int disk_change(int drive)
{
    int f = FDC(drive);
    if (long(jiffies - drive_state[drive].select_time) < long(drive_params[drive].select_ticks))
        DPRINT("WARNING disk change called early\n");
    if (!(fdc_state[f].dor & (0x10 << UNIT(drive))) || (fdc_state[f].dor & 3) != UNIT(drive) ||
        f != fdc) {
        DPRINT("probing disk change on unselected drive\n");
        DPRINT("drive=%d fdc=%d dor=%x\n", drive, f, fdc_state[f].dor);
    }
    if (drive_params[drive].drive_flags & FD_DEBUG) {
        DPRINT("checking disk change line for drive %d\n", drive);
        DPRINT("jiffies=%lu\n", jiffies);
        DPRINT("disk change line=%x\n", fd_inb(FD_DIR) & 0x80);
        DPRINT("flags=%lx\n", static_cast<unsigned long>(drive_state[drive].state_flags));
    }
    if (drive_params[drive].drive_flags & FD_BROKEN_DCL)
        return test_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags);
    if ((fd_inb(FD_DIR) ^ drive_params[drive].drive_flags) & 0x80) {
        set_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags);
        if (drive_state[drive].max_block_seen)
            set_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags);
        if (drive_state[drive].keep_format >= 0) {
            if ((drive_params[drive].drive_flags & FD_MESSAGES) && current_type[drive])
                DPRINT("Disk type is undefined after disk change\n");
            current_type[drive] = nullptr;
            floppy_sizes[AUTO_MINOR(drive)] = 4;
        }
        return 1;
    }
    drive_state[drive].last_check_time = u32(jiffies);
    clear_bit(FD_NEWCHANGE_BIT, &drive_state[drive].state_flags);
    return 0;
}

namespace {
bool is_selected(u8 dor, int unit) { return ((dor & (0x10 << unit)) && (dor & 3) == unit); }
}  // namespace

int set_dor(int f, u8 mask, u8 data)
{
    if (fdc_state[f].base_port == -1)
        return -1;
    u8 olddor = fdc_state[f].dor;
    u8 newdor = u8((olddor & mask) | data);
    if (newdor != olddor) {
        int unit = olddor & 0x3;
        if (is_selected(olddor, unit) && !is_selected(newdor, unit)) {
            int drive = (f << 2) + unit;
            if (drive_params[drive].drive_flags & FD_DEBUG)
                DPRINT("calling disk change from set_dor\n");
            disk_change(drive);
        }
        fdc_state[f].dor = newdor;
        outb(newdor, u16(fdc_state[f].base_port + FD_DOR));
        for (int i = 0; i < 4; i++)
            outb(0, 0x80);
        unit = newdor & 0x3;
        if (!is_selected(olddor, unit) && is_selected(newdor, unit))
            drive_state[(f << 2) + unit].select_time = u32(jiffies);
    }
    if (newdor & 0xf0)
        floppy_grab_irq_and_dma();
    if (olddor & 0xf0)
        floppy_release_irq_and_dma();
    return olddor;
}

void twaddle()
{
    if (DP().select_ticks)
        return;
    fd_outb(u8(FDCS().dor & ~(0x10 << UNIT(current_drive))), FD_DOR);
    fd_outb(FDCS().dor, FD_DOR);
    DRS().select_time = u32(jiffies);
}

void reset_fdc_info(int mode)
{
    FDCS().specify1 = FDCS().specify2 = -1;
    FDCS().flags |= FDC_NEED_CONFIGURE;
    FDCS().flags = u8((FDCS().flags & ~(3 << FDC_PERP_SHIFT)) | (1 << FDC_PERP_SHIFT));
    FDCS().flags &= u8(~FDC_RAW_MARK);
    for (int drive = 0; drive < N_DRIVE; drive++) {
        if (FDC(drive) == fdc && (mode || drive_state[drive].head_track != -2))
            drive_state[drive].head_track = -3;
    }
}

void set_fdc(int drive)
{
    if (drive >= 0 && drive < N_DRIVE) {
        fdc = FDC(drive);
        current_drive = drive;
    }
    if (fdc != 1 && fdc != 0) {
        printk("bad fdc value\n");
        return;
    }
    set_dor(fdc, 0xff, 8);
    set_dor(1 - fdc, u8(~8), 0);
    if ((FDCS().flags & FDC_RAW_MARK) == 2)
        reset_fdc_info(1);
    if (fd_inb(FD_STATUS) != STATUS_READY)
        set_reset_pending(true);
}

namespace {

void scandrives()
{
    if (DP().select_ticks)
        return;
    int saved_drive = current_drive;
    for (int i = 0; i < N_DRIVE; i++) {
        int drive = (saved_drive + i + 1) % N_DRIVE;
        if (drive_state[drive].open_count == 0 || drive_params[drive].select_ticks)
            continue;
        set_fdc(drive);
        if (!(set_dor(fdc, 0xfc, u8((0x10 << UNIT(drive)) | UNIT(drive))) & (0x10 << UNIT(drive))))
            set_dor(fdc, u8(~(0x10 << UNIT(drive))), 0);
    }
    set_fdc(saved_drive);
}

void motor_off_callback(unsigned long nr)
{
    u8 mask = u8(~(0x10 << UNIT(int(nr))));
    set_dor(FDC(int(nr)), mask, 0);
}

}  // namespace

void floppy_off(unsigned drive)
{
    if (drive >= unsigned(N_DRIVE))
        return;
    int f = FDC(int(drive));
    if (!(fdc_state[f].dor & (0x10 << UNIT(int(drive)))))
        return;
    del_timer(motor_off_timer + drive);
    // A drive without a rotation rate gets the plain spin-down delay.
    motor_off_timer[drive].expires =
        jiffies + motor_off_delay(jiffies, drive_state[drive].first_read_time, drive_params[drive]);
    add_timer(motor_off_timer + drive);
}

int start_motor(void (*function)())
{
    u8 mask = 0xfc;
    u8 data = u8(UNIT(current_drive));
    if (!(raw_cmd->flags & FD_RAW_NO_MOTOR)) {
        if (!(FDCS().dor & (0x10 << UNIT(current_drive)))) {
            debugtimer = jiffies;
            DRS().first_read_time = 0;
            DRS().motor_on_time = u32(jiffies);
        }
        data |= u8(0x10 << UNIT(current_drive));
    } else if (FDCS().dor & (0x10 << UNIT(current_drive))) {
        mask &= u8(~(0x10 << UNIT(current_drive)));
    }
    del_timer(motor_off_timer + current_drive);
    set_dor(fdc, mask, data);
    return wait_for_completion(DRS().select_time + DP().select_ticks, function);
}

// ---------------------------------------------------------------------------
// Interrupt and reset.

namespace {

void print_result(const char* message, int count)
{
    DPRINT("%s ", message);
    for (int i = 0; i < count; i++)
        printk("repl[%d]=%x ", i, reply_buffer[i]);
    printk("\n");
}

void floppy_interrupt(int, void*, register_frame*)
{
    void (*handler)() = do_floppy;
    lasthandler = handler;
    interruptjiffies = jiffies;
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    fd_disable_dma();
    spin_unlock_irqrestore(&dma_spin_lock, flags);
    floppy_enable_hlt();
    do_floppy = nullptr;
    if (fdc >= N_FDC || FDCS().base_port == -1) {
        printk("DOR0=%x\n", fdc_state[0].dor);
        printk("floppy interrupt on bizarre fdc %d\n", fdc);
        printk("handler=%p\n", reinterpret_cast<void*>(handler));
        is_alive("bizarre fdc");
        return;
    }
    set_reset_pending(false);
    bool do_print = !handler && print_unex && !initialising;
    inr = result();
    if (do_print)
        print_result("unexpected interrupt", inr);
    if (inr == 0) {
        int max_sensei = 4;
        do {
            output_byte(FD_SENSEI);
            inr = result();
            if (do_print)
                print_result("sensei", inr);
            max_sensei--;
        } while ((reply_buffer[0] & 0x83) != UNIT(current_drive) && inr == 2 && max_sensei);
    }
    if (handler)
        schedule_bh(handler);
    else
        set_reset_pending(true);
    is_alive("normal interrupt end");
}

void reset_interrupt()
{
    debugt("reset interrupt:");
    result();
    if (reset_pending()) {
        if (may_report_failure())
            printk("reset set in interrupt, calling %p\n", reinterpret_cast<void*>(cont->error));
        cont->error();
    } else if (controller_failed && (cont == &rw_cont || cont == &format_cont)) {
        // The reset was forced by a controller that did not follow the
        // protocol during this request: that attempt failed like any other,
        // so a controller that always fails ends the request at its limits.
        cont->error();
    }
    controller_failed = false;
    cont->redo();
}

void reset_intr() { printk("weird, reset interrupt called\n"); }

}  // namespace

const cont_t reset_cont = {reset_intr, success_and_wakeup, generic_failure, generic_done};

void reset_fdc()
{
    do_floppy = reset_interrupt;
    set_reset_pending(false);
    reset_fdc_info(0);
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    fd_disable_dma();
    spin_unlock_irqrestore(&dma_spin_lock, flags);
    if (FDCS().version >= FDC_82072A) {
        fd_outb(u8(0x80 | (FDCS().rate_code & 3)), FD_DSR);
    } else {
        fd_outb(u8(FDCS().dor & ~0x04), FD_DOR);
        udelay(20);
        fd_outb(FDCS().dor, FD_DOR);
    }
}

void fd_disable_dma()
{
    if (!(can_use_virtual_dma & 1))
        dma_mask(unsigned(FLOPPY_DMA));
    if (vdma_in_progress) {
        vdma_residue += int(vdma_mem_size);
        vdma_mem_size = 0;
        vdma_in_progress = 0;
    }
}

// ---------------------------------------------------------------------------
// The steps of an operation.

namespace {

void setup_DMA()
{
    if (raw_cmd->byte_count <= 0) {
        printk("zero dma transfer size:");
        for (int i = 0; i < raw_cmd->command_count; i++)
            printk("%x,", raw_cmd->command[i]);
        printk("\n");
        cont->done(0);
        set_reset_pending(true);
        return;
    }
    if (reinterpret_cast<unsigned long>(raw_cmd->kernel_buffer) % 512) {
        printk("non aligned address: %p\n", raw_cmd->kernel_buffer);
        cont->done(0);
        set_reset_pending(true);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    fd_disable_dma();
    int mode = (raw_cmd->flags & FD_RAW_READ) ? 0x44 : 0x48;
    if (fd_routine[use_virtual_dma & 1].dma_setup(raw_cmd->kernel_buffer,
                                                 unsigned(raw_cmd->byte_count), mode,
                                                 FDCS().base_port) < 0) {
        spin_unlock_irqrestore(&dma_spin_lock, flags);
        cont->done(0);
        set_reset_pending(true);
        return;
    }
    spin_unlock_irqrestore(&dma_spin_lock, flags);
    floppy_disable_hlt();
}

void perpendicular_mode()
{
    u8 perp_mode;
    if (raw_cmd->rate_code & 0x40) {
        switch (raw_cmd->rate_code & 3) {
        case 0:
            perp_mode = 2;
            break;
        case 3:
            perp_mode = 3;
            break;
        default:
            DPRINT("Invalid data rate for perpendicular mode!\n");
            cont->done(0);
            set_reset_pending(true);
            return;
        }
    } else {
        perp_mode = 0;
    }
    u8 state = (FDCS().flags >> FDC_PERP_SHIFT) & 3;
    if (state == perp_mode)
        return;
    if (FDCS().version >= FDC_82077_ORIG) {
        output_byte(FD_PERPENDICULAR);
        output_byte(perp_mode);
        FDCS().flags = u8((FDCS().flags & ~(3 << FDC_PERP_SHIFT)) | (perp_mode << FDC_PERP_SHIFT));
    } else if (perp_mode) {
        DPRINT("perpendicular mode not supported by this FDC.\n");
    }
}

// Controllers that go on taking parameter bytes after the byte that ends
// the per-drive rate command (FD_DRIVESPEC).
bool drivespec_unended[N_FDC];

bool drivespec_still_open()
{
    int status = 0;
    for (int i = 0; i < 10000; i++) {
        status = fd_inb(FD_STATUS);
        if (status & STATUS_READY)
            break;
    }
    return (status & (STATUS_READY | STATUS_DIR | STATUS_BUSY)) == (STATUS_READY | STATUS_BUSY);
}

void fdc_specify()
{
    if ((FDCS().flags & FDC_NEED_CONFIGURE) && FDCS().version >= FDC_82072A) {
        fdc_configure();
        FDCS().flags &= u8(~FDC_NEED_CONFIGURE);
    }
    if ((raw_cmd->rate_code & 3) == 1 && FDCS().version >= FDC_82078 && !drivespec_unended[fdc]) {
        output_byte(FD_DRIVESPEC);
        if (need_more_output() == -2) {
            output_byte(u8(UNIT(current_drive)));
            output_byte(0xc0);
            if (drivespec_still_open()) {
                // The specify bytes would be taken as more of its
                // parameters and the controller would hang: reset it and
                // leave the command out from now on (it only selects the
                // standard rate table).
                drivespec_unended[fdc] = true;
                controller_failure();
                DPRINT("FDC %d does not end the per-drive rate command; not sending it again\n", fdc);
                return;
            }
        }
    }
    specify_bytes b = fdc_specify_bytes(FDCS().version, raw_cmd->rate_code & 3, DP(), slow_floppy,
                                        use_virtual_dma & 1);
    if (FDCS().specify1 != b.first || FDCS().specify2 != b.second) {
        output_byte(FD_SPECIFY);
        output_byte(FDCS().specify1 = b.first);
        output_byte(FDCS().specify2 = b.second);
    }
}

// 1: the rate settles first (a timer continues).
int fdc_dtr()
{
    if ((raw_cmd->rate_code & 3) == FDCS().rate_code)
        return 0;
    fd_outb(raw_cmd->rate_code & 3, FD_DCR);
    FDCS().rate_code = raw_cmd->rate_code & 3;
    return wait_for_completion(jiffies + 2UL * HZ / 100, floppy_ready);
}

void tell_sector()
{
    printk(": track %d, head %d, sector %d, size %d", reply_buffer[3], reply_buffer[4],
           reply_buffer[5], reply_buffer[6]);
}

void fd_watchdog();

void main_command_interrupt()
{
    del_timer(&fd_timer);
    cont->interrupt();
}

void setup_rw_floppy()
{
    u32 flags = raw_cmd->flags;
    if (flags & (FD_RAW_READ | FD_RAW_WRITE))
        flags |= FD_RAW_INTR;
    if ((flags & FD_RAW_SPIN) && !(flags & FD_RAW_NO_MOTOR)) {
        unsigned long ready_date = DRS().motor_on_time + DP().spinup_ticks;
        void (*function)() = floppy_ready;
        if (long(ready_date - jiffies) > long(DP().select_ticks)) {
            ready_date -= DP().select_ticks;
            function = floppy_start;
        } else {
            function = setup_rw_floppy;
        }
        if (wait_for_completion(ready_date, function))
            return;
    }
    int dflags = DRS().state_flags;
    (void)dflags;
    if (flags & (FD_RAW_READ | FD_RAW_WRITE))
        setup_DMA();
    if (flags & FD_RAW_INTR)
        do_floppy = main_command_interrupt;
    int r = 0;
    for (int i = 0; i < raw_cmd->command_count; i++)
        r |= output_byte((&raw_cmd->command_count + 1)[i]);
    debugt("rw_command: ");
    if (r) {
        cont->error();
        reset_fdc();
        return;
    }
    if (!(flags & FD_RAW_INTR)) {
        inr = result();
        cont->interrupt();
    } else if (flags & FD_RAW_NEED_DISK) {
        fd_watchdog();
    }
}

void fd_watchdog()
{
    if (DP().drive_flags & FD_DEBUG)
        DPRINT("calling disk change from watchdog\n");
    if (disk_change(current_drive)) {
        DPRINT("disk removed during i/o\n");
        cancel_activity();
        cont->done(0);
        reset_fdc();
    } else {
        del_timer(&fd_timer);
        fd_timer.function = empty_timer;
        fd_timer.data = reinterpret_cast<unsigned long>(fd_watchdog);
        fd_timer.expires = jiffies + HZ / 10;
        add_timer(&fd_timer);
    }
}

void seek_interrupt()
{
    debugt("seek interrupt:");
    if (inr != 2 || (reply_buffer[0] & 0xf8) != 0x20) {
        DPRINT("seek failed\n");
        DRS().head_track = -3;
        cont->error();
        cont->redo();
        return;
    }
    // A controller steps the drive to the cylinder it was asked for and
    // reports that one. One that reports another did not move the head: an
    // emulated drive without a medium, or with one too short for the
    // track, refuses every step and stays where it is, and seeking again
    // would only go round until the operation times out, with the
    // interrupts of the seeks leaving the processor to nothing else.
    bool refused = reply_buffer[1] != seek_target;
    if (refused && !seek_for_change) {
        if (may_report_failure())
            DPRINT("seek failed\n");
        DRS().head_track = -3;
        cont->error();
        cont->redo();
        return;
    }
    // A seek that was refused (a blind one too) had its chance to clear
    // the change line as well: the line now tells whether a disk is in.
    if ((DRS().head_track >= 0 && DRS().head_track != reply_buffer[1] && !blind_seek) || refused) {
        if (DP().drive_flags & FD_DEBUG) {
            DPRINT("clearing NEWCHANGE flag because of effective seek\n");
            DPRINT("jiffies=%lu\n", jiffies);
        }
        clear_bit(FD_NEWCHANGE_BIT, &DRS().state_flags);
        DRS().select_time = u32(jiffies);
    }
    DRS().head_track = reply_buffer[1];
    floppy_ready();
}

void check_wp()
{
    if (!test_bit(FD_RECHECK_BIT, &DRS().state_flags))
        return;
    output_byte(FD_GETSTATUS);
    output_byte(u8(UNIT(current_drive)));
    if (result() != 1) {
        controller_failure();
        return;
    }
    clear_bit(FD_RECHECK_BIT, &DRS().state_flags);
    clear_bit(FD_TWADDLE_NEEDED_BIT, &DRS().state_flags);
    if (DP().drive_flags & FD_DEBUG) {
        DPRINT("checking whether disk is write protected\n");
        DPRINT("wp=%x\n", reply_buffer[0] & 0x40);
    }
    if (!(reply_buffer[0] & 0x40))
        set_bit(FD_WRITE_OK_BIT, &DRS().state_flags);
    else
        clear_bit(FD_WRITE_OK_BIT, &DRS().state_flags);
}

void recal_interrupt()
{
    debugt("recal interrupt:");
    if (inr != 2) {
        controller_failure();
    } else if (reply_buffer[0] & 0x10) {
        switch (DRS().head_track) {
        case -2:
            debugt("recal interrupt need 1 recal:");
            // No drive, or the head cannot reach track 0.
            cont->error();
            cont->redo();
            return;
        case -3:
            debugt("recal interrupt need 2 recal:");
            if (DP().drive_flags & FD_DEBUG)
                DPRINT("clearing NEWCHANGE flag because of second recalibrate\n");
            clear_bit(FD_NEWCHANGE_BIT, &DRS().state_flags);
            DRS().select_time = u32(jiffies);
            [[fallthrough]];
        default:
            debugt("recal interrupt default:");
            DRS().head_track = -2;
            break;
        }
    } else {
        DRS().head_track = reply_buffer[1];
    }
    floppy_ready();
}

void recalibrate_floppy()
{
    debugt("recalibrate floppy:");
    do_floppy = recal_interrupt;
    output_byte(FD_RECALIBRATE);
    if (output_byte(u8(UNIT(current_drive))) < 0)
        reset_fdc();
}

void seek_floppy()
{
    blind_seek = 0;
    if (DP().drive_flags & FD_DEBUG)
        DPRINT("calling disk change from seek\n");
    if (!test_bit(FD_NEWCHANGE_BIT, &DRS().state_flags) && disk_change(current_drive) &&
        (raw_cmd->flags & FD_RAW_NEED_DISK)) {
        // The change line stays set after a seek: no disk.
        set_bit(FD_MEDIA_CHANGED_BIT, &DRS().state_flags);
        cont->done(0);
        cont->redo();
        return;
    }
    int track;
    if (DRS().head_track <= -2) {
        recalibrate_floppy();
        return;
    } else if (test_bit(FD_NEWCHANGE_BIT, &DRS().state_flags) &&
               (raw_cmd->flags & FD_RAW_NEED_DISK) &&
               (DRS().head_track == -1 || DRS().head_track == raw_cmd->seek_track)) {
        // Seek somewhere else to clear the change line.
        if (raw_cmd->seek_track)
            track = raw_cmd->seek_track - 1;
        else {
            if (DP().drive_flags & FD_SILENT_DCL_CLEAR) {
                set_dor(fdc, u8(~(0x10 << UNIT(current_drive))), 0);
                blind_seek = 1;
                raw_cmd->flags |= FD_RAW_NEED_SEEK;
            }
            track = 1;
        }
    } else {
        check_wp();
        if (raw_cmd->seek_track != DRS().head_track && (raw_cmd->flags & FD_RAW_NEED_SEEK))
            track = raw_cmd->seek_track;
        else {
            setup_rw_floppy();
            return;
        }
    }
    seek_target = track;
    seek_for_change = track != raw_cmd->seek_track;
    do_floppy = seek_interrupt;
    output_byte(FD_SEEK);
    output_byte(u8(UNIT(current_drive)));
    if (output_byte(u8(track)) < 0) {
        reset_fdc();
        return;
    }
    debugt("seek command:");
}

}  // namespace

void floppy_ready()
{
    if (reset_pending()) {
        reset_fdc();
        return;
    }
    if (start_motor(floppy_ready))
        return;
    if (fdc_dtr())
        return;
    if (DP().drive_flags & FD_DEBUG)
        DPRINT("calling disk change from floppy_ready\n");
    if (!(raw_cmd->flags & FD_RAW_NO_MOTOR) && disk_change(current_drive) && !DP().select_ticks)
        twaddle();
    if (raw_cmd->flags & (FD_RAW_READ | FD_RAW_WRITE)) {
        unsigned long flags;
        spin_lock_irqsave(&dma_spin_lock, flags);
        fd_chose_dma_mode(raw_cmd->kernel_buffer, unsigned(raw_cmd->byte_count));
        spin_unlock_irqrestore(&dma_spin_lock, flags);
    }
    if (raw_cmd->flags & (FD_RAW_NEED_SEEK | FD_RAW_NEED_DISK)) {
        perpendicular_mode();
        fdc_specify();
        seek_floppy();
    } else {
        if (raw_cmd->flags & (FD_RAW_READ | FD_RAW_WRITE))
            fdc_specify();
        setup_rw_floppy();
    }
}

void floppy_start()
{
    reschedule_timeout(-1, "floppy start", 0);
    scandrives();
    if (DP().drive_flags & FD_DEBUG)
        DPRINT("setting NEWCHANGE in floppy_start\n");
    set_bit(FD_NEWCHANGE_BIT, &DRS().state_flags);
    floppy_ready();
}

// ---------------------------------------------------------------------------
// Results of data commands and error counting.

int interpret_errors()
{
    if (inr != 7) {
        DPRINT("-- FDC reply error");
        set_reset_pending(true);
        return 1;
    }
    switch (reply_buffer[0] & 0xc0) {
    case 0x40:
        if (reply_buffer[1] & 0x80)
            return 0;  // end of cylinder
        if (reply_buffer[2] & 0x12)
            DRS().head_track = -3;
        if (reply_buffer[1] & 0x02) {
            DPRINT("Drive is write protected\n");
            clear_bit(FD_WRITE_OK_BIT, &DRS().state_flags);
            cont->done(0);
            return 2;
        }
        if (reply_buffer[1] & 0x04) {
            set_bit(FD_TWADDLE_NEEDED_BIT, &DRS().state_flags);
            return 1;
        }
        if (reply_buffer[1] & 0x10) {
            if (DP().drive_flags & FD_MESSAGES)
                DPRINT("Over/Underrun - retrying\n");
            return 0;
        }
        // While detecting, every candidate format of every round fails on
        // a medium none of them fits: those reports share the limit of the
        // controller's.
        if (*errors >= int(DP().error_limits[FD_REPORT_AFTER]) && (!probing || may_report_failure())) {
            DPRINT("");
            if (reply_buffer[0] & 0x10) {
                printk("Recalibrate failed!");
            } else if (reply_buffer[2] & 0x20) {
                printk("data CRC error");
                tell_sector();
            } else if (reply_buffer[1] & 0x20) {
                printk("CRC error");
                tell_sector();
            } else if ((reply_buffer[1] & 0x05) || (reply_buffer[2] & 0x01)) {
                if (!probing) {
                    printk("sector not found");
                    tell_sector();
                } else {
                    printk("probe failed...");
                }
            } else if (reply_buffer[2] & 0x10) {
                printk("wrong cylinder");
            } else if (reply_buffer[2] & 0x02) {
                printk("bad cylinder");
            } else {
                printk("unknown error. ST[0..2] are: 0x%x 0x%x 0x%x", reply_buffer[0],
                       reply_buffer[1], reply_buffer[2]);
                tell_sector();
            }
            printk("\n");
        }
        return 1;
    case 0x80:
        DPRINT("Invalid FDC command given!\n");
        cont->done(0);
        return 2;
    case 0xc0:
        DPRINT("Abnormal termination caused by polling\n");
        cont->error();
        return 2;
    default:
        return 0;
    }
}

void bad_flp_intr()
{
    // This attempt is charged now; the reset that follows charges nothing.
    controller_failed = false;
    if (probing) {
        DRS().probe_index++;
        if (!next_valid_format())
            return;
    }
    (*errors)++;
    if (u32(*errors) > write_errors[current_drive].worst_errors)
        write_errors[current_drive].worst_errors = u32(*errors);
    if (u32(*errors) > DP().error_limits[FD_ABORT_AFTER])
        cont->done(0);
    if (u32(*errors) > DP().error_limits[FD_RESET_AFTER])
        set_reset_pending(true);
    else if (u32(*errors) > DP().error_limits[FD_RECAL_AFTER])
        DRS().head_track = -3;
}

// ---------------------------------------------------------------------------
// The driver lock and waiting for an operation.

namespace {

// Sleeps on q until cond holds or (interruptible) a signal arrives. The
// waits that other signals do not end still end for a process being
// killed: behind a drive that fails slowly the queue of waiters can be
// long. While another signal is pending such a wait cannot sleep
// interruptibly, and looks for the kill ten times a second.
template <typename Cond>
void floppy_sleep(waitqueue** q, bool interruptible, Cond cond)
{
    waitqueue wait = {current, nullptr};
    add_wait_queue(q, &wait);
    for (;;) {
        bool other_signal = !interruptible && signal_pending(current) && !fatal_signal_pending(current);
        current->state = other_signal ? TASK_UNINTERRUPTIBLE : TASK_INTERRUPTIBLE;
        if (cond() || (signal_pending(current) && !other_signal))
            break;
        if (other_signal)
            schedule_timeout(HZ / 10);
        else
            schedule();
    }
    current->state = TASK_RUNNING;
    remove_wait_queue(q, &wait);
}

bool wait_ended_by(bool interruptible)
{
    return signal_pending(current) && (interruptible || fatal_signal_pending(current));
}

// Takes the driver lock when it is free; true when taken.
bool take_fdc()
{
    unsigned long flags;
    spin_lock_irqsave(&floppy_usage_lock, flags);
    bool taken = !fdc_busy;
    if (taken)
        fdc_busy = 1;
    spin_unlock_irqrestore(&floppy_usage_lock, flags);
    return taken;
}

// The lock is new: no command status yet, the drive's time-out armed.
void fdc_taken(int drive)
{
    command_status = -1;
    reschedule_timeout(drive, "lock fdc", 0);
    set_fdc(drive);
}

}  // namespace

int lock_fdc(int drive, bool interruptible)
{
    if (!usage_count) {
        printk(KERN_ERR "Trying to lock fdc while usage count=0\n");
        return -1;
    }
    if (floppy_grab_irq_and_dma() == -1)
        return -EBUSY;
    for (;;) {
        floppy_sleep(&fdc_wait, interruptible, [] { return !fdc_busy; });
        if (take_fdc())
            break;
        if (wait_ended_by(interruptible)) {
            floppy_release_irq_and_dma();
            return -EINTR;
        }
    }
    fdc_taken(drive);
    return 0;
}

bool trylock_fdc(int drive)
{
    if (floppy_grab_irq_and_dma() == -1)
        return false;
    if (!take_fdc()) {
        floppy_release_irq_and_dma();
        return false;
    }
    fdc_taken(drive);
    return true;
}

void unlock_fdc()
{
    raw_cmd = nullptr;
    if (!fdc_busy)
        DPRINT("FDC access conflict!\n");
    if (do_floppy)
        DPRINT("device interrupt still active at FDC release: %p!\n",
               reinterpret_cast<void*>(do_floppy));
    command_status = -1;
    del_timer(&fd_timeout);
    cont = nullptr;
    fdc_busy = 0;
    floppy_release_irq_and_dma();
    wake_up(&fdc_wait);
}

void process_fd_request()
{
    cont = &rw_cont;
    schedule_bh(redo_fd_request);
}

int wait_til_done(void (*handler)(), bool interruptible)
{
    schedule_bh(handler);
    floppy_sleep(&command_done, interruptible, [] {
        is_alive("wait_til_done");
        return command_status >= 2;
    });
    if (command_status < 2) {
        cancel_activity();
        cont = &intr_cont;
        reset_fdc();
        return -EINTR;
    }
    if (reset_pending())
        command_status = FD_COMMAND_ERROR;
    int ret = command_status == FD_COMMAND_OKAY ? 0 : -EIO;
    command_status = -1;
    return ret;
}

const cont_t poll_cont = {success_and_wakeup, floppy_ready, generic_failure, generic_done};

int poll_drive(bool interruptible, u32 flag)
{
    raw_cmd = &default_raw_cmd;
    raw_cmd->flags = flag;
    raw_cmd->seek_track = 0;
    raw_cmd->rate_code = 0;
    raw_cmd->command_count = 0;
    cont = &poll_cont;
    if (DP().drive_flags & FD_DEBUG)
        DPRINT("setting NEWCHANGE in poll_drive\n");
    set_bit(FD_NEWCHANGE_BIT, &DRS().state_flags);
    return wait_til_done(floppy_ready, interruptible);
}

// ---------------------------------------------------------------------------
// Interrupt, DMA channel and ports.

int floppy_grab_irq_and_dma()
{
    unsigned long flags;
    spin_lock_irqsave(&floppy_usage_lock, flags);
    if (usage_count++) {
        spin_unlock_irqrestore(&floppy_usage_lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&floppy_usage_lock, flags);
    auto fail = [] {
        unsigned long f;
        spin_lock_irqsave(&floppy_usage_lock, f);
        usage_count--;
        spin_unlock_irqrestore(&floppy_usage_lock, f);
        return -1;
    };
    int virt = can_use_virtual_dma & 1;
    irq_handler_t handler = can_use_virtual_dma ? floppy_hardint : floppy_interrupt;
    unsigned long irqflags = can_use_virtual_dma ? SA_INTERRUPT : SA_INTERRUPT | SA_SAMPLE_RANDOM;
    if (request_irq(unsigned(FLOPPY_IRQ), handler, irqflags, "floppy", nullptr)) {
        DPRINT("Unable to grab IRQ%d for the floppy driver\n", FLOPPY_IRQ);
        return fail();
    }
    if (fd_routine[virt].request_dma(unsigned(FLOPPY_DMA), "floppy")) {
        DPRINT("Unable to grab DMA%d for the floppy driver\n", FLOPPY_DMA);
        free_irq(unsigned(FLOPPY_IRQ), nullptr);
        return fail();
    }
    for (fdc = 0; fdc < N_FDC; fdc++) {
        if (FDCS().base_port == -1)
            continue;
        unsigned long bad = 0;
        if (check_region(unsigned(FDCS().base_port), 6) < 0)
            bad = unsigned(FDCS().base_port);
        else if (check_region(unsigned(FDCS().base_port) + 7, 1) < 0)
            bad = unsigned(FDCS().base_port) + 7;
        if (bad) {
            DPRINT("Floppy io-port 0x%04lx in use\n", bad);
            free_irq(unsigned(FLOPPY_IRQ), nullptr);
            fd_routine[virt].free_dma(unsigned(FLOPPY_DMA));
            while (--fdc >= 0) {
                if (FDCS().base_port == -1)
                    continue;
                release_region(unsigned(FDCS().base_port), 6);
                release_region(unsigned(FDCS().base_port) + 7, 1);
            }
            fdc = 0;
            return fail();
        }
        request_region(unsigned(FDCS().base_port), 6, "floppy");
        request_region(unsigned(FDCS().base_port) + 7, 1, "floppy DIR");
    }
    for (fdc = 0; fdc < N_FDC; fdc++) {
        if (FDCS().base_port != -1) {
            reset_fdc_info(1);
            fd_outb(FDCS().dor, FD_DOR);
        }
    }
    fdc = 0;
    set_dor(0, u8(~0), 8);  // enable controller 0
    for (fdc = 0; fdc < N_FDC; fdc++) {
        if (FDCS().base_port != -1)
            fd_outb(FDCS().dor, FD_DOR);
    }
    fdc = 0;
    irqdma_allocated = 1;
    return 0;
}

void floppy_release_irq_and_dma()
{
    unsigned long flags;
    spin_lock_irqsave(&floppy_usage_lock, flags);
    if (--usage_count) {
        spin_unlock_irqrestore(&floppy_usage_lock, flags);
        return;
    }
    spin_unlock_irqrestore(&floppy_usage_lock, flags);
    if (irqdma_allocated) {
        fd_disable_dma();
        fd_routine[can_use_virtual_dma & 1].free_dma(unsigned(FLOPPY_DMA));
        free_irq(unsigned(FLOPPY_IRQ), nullptr);
        irqdma_allocated = 0;
    }
    set_dor(0, u8(~0), 8);
    set_dor(1, u8(~8), 0);
    floppy_enable_hlt();
    if (floppy_track_buffer && max_buffer_sectors) {
        char* tmp = floppy_track_buffer;
        floppy_track_buffer = nullptr;
        fd_dma_mem_free(tmp, unsigned(max_buffer_sectors) * 1024);
        max_buffer_sectors = 0;
        buffer_min = buffer_max = -1;
    }
    for (int drive = 0; drive < N_FDC * 4; drive++) {
        if (timer_pending(motor_off_timer + drive))
            printk("motor off timer %d still active\n", drive);
    }
    if (timer_pending(&fd_timeout))
        printk("floppy timer still active:%s\n", timeout_message);
    if (timer_pending(&fd_timer))
        printk("auxiliary floppy timer still active\n");
    if (floppy_tq.sync & 1)
        printk("task queue still active\n");
    int old_fdc = fdc;
    for (fdc = 0; fdc < N_FDC; fdc++) {
        if (FDCS().base_port != -1) {
            release_region(unsigned(FDCS().base_port), 6);
            release_region(unsigned(FDCS().base_port) + 7, 1);
        }
    }
    fdc = old_fdc;
}

// ---------------------------------------------------------------------------
// Track buffer memory.

bool fd_dma_reachable(const char* addr, unsigned long size)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    if (a < PAGE_OFFSET || a >= high_memory)
        return false;
    return __pa(a) + size <= 16UL << 20;
}

char* fd_dma_mem_alloc(unsigned long size) { return fd_routine[use_virtual_dma & 1].dma_mem_alloc(size); }

char* fd_vdma_mem_alloc(unsigned long size) { return vdma_mem_alloc(size); }

bool fd_is_dma_memory(const char* addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a >= PAGE_OFFSET && a < high_memory;
}

void fd_dma_mem_free(char* addr, unsigned long size)
{
    if (fd_is_dma_memory(addr)) {
        unsigned long order = 0;
        while ((PAGE_SIZE << order) < size)
            order++;
        free_pages(reinterpret_cast<unsigned long>(addr), order);
    } else {
        vfree(addr);
    }
}

int fd_dma_residue() { return fd_get_dma_residue(); }

}  // namespace floppy
