// What the SCSI mid layer calls outside itself, for the host tests: memory
// from the C library, a clock the tests move, timers and the bottom half
// that only count, and the block layer's and proc file system's records.
#include <cstdlib>
#include <cstring>
#include "scsi_fakes.h"
#include <vemox/scsi.h>
#include <vemox/fs.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/mm.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <asm/semaphore.h>
#include <asm/softirq.h>

namespace scsifake {
int timers_added;
int timers_deleted;
int bh_marked;
int pages_left = -1;
int pages_out;
int proc_registered;
void reset()
{
    timers_added = timers_deleted = bh_marked = 0;
    pages_left = -1;
    proc_registered = 0;
}
}  // namespace scsifake

extern "C" {
volatile unsigned long jiffies;
unsigned long high_memory = 0xC0000000ul + (64ul << 20);
blk_queue blk_dev[MAX_BLKDEV];
spinlock_t io_request_lock;
waitqueue* wait_for_request;
proc_entry* proc_scsi;
int (*dispatch_scsi_info_ptr)(int, char*, char**, off_t, int, int);

void* kmalloc(size_t size, int) { return std::malloc(size); }
void kfree(const void* p) { std::free(const_cast<void*>(p)); }
void __down(semaphore*) {}
void __up(semaphore*) {}
void __wake_up(waitqueue**, unsigned int) {}
}
int kernel_thread(int (*)(void*), void*, unsigned long) { return -1; }

inode_operations proc_scsi_inode_operations;

unsigned long __get_free_pages(unsigned, unsigned long order)
{
    if (scsifake::pages_left == 0)
        return 0;
    if (scsifake::pages_left > 0)
        scsifake::pages_left--;
    scsifake::pages_out++;
    return reinterpret_cast<unsigned long>(std::aligned_alloc(4096, 4096ul << order));
}
void free_pages(unsigned long addr, unsigned long)
{
    if (addr) {
        scsifake::pages_out--;
        std::free(reinterpret_cast<void*>(addr));
    }
}

void add_timer(timer_list*) { scsifake::timers_added++; }
int del_timer(timer_list*)
{
    scsifake::timers_deleted++;
    return 0;
}
void mark_bh(int) { scsifake::bh_marked++; }
void init_bh(int, void (*)()) {}
void enable_bh(int) {}
void add_wait_queue(waitqueue**, waitqueue*) {}
void remove_wait_queue(waitqueue**, waitqueue*) {}
void schedule() {}
const char* kdevname(kdev_t) { return "sd(8,0)"; }
int send_sig(unsigned long, task_struct*, int) { return 0; }
void free_irq(unsigned int, void*) {}
void free_dma(unsigned int) {}
void release_region(unsigned long, unsigned long) {}
int proc_register(proc_entry*, proc_entry*)
{
    scsifake::proc_registered++;
    return 0;
}
int proc_unregister(proc_entry*, int) { return 0; }

// The command timer and the thread are not under test here.
void scsi_add_timer(Scsi_Cmnd*, int, void (*)(Scsi_Cmnd*)) { scsifake::timers_added++; }
int scsi_delete_timer(Scsi_Cmnd*)
{
    scsifake::timers_deleted++;
    return 0;
}
void scsi_times_out(Scsi_Cmnd*) {}
int scsi_error_handler(void*) { return 0; }

namespace scsifake {
unsigned long udelay_calls;
}
void udelay(unsigned long) { scsifake::udelay_calls++; }

namespace fake {
task_struct* current_task;
}
namespace {
task_struct the_task;
[[gnu::constructor]] void set_current() { fake::current_task = &the_task; }
}  // namespace

// The disk and CD-ROM drivers are not linked here: the mid layer registers
// upper drivers that take no device.
Scsi_Upper_Driver sd_template = {nullptr, "disk", "sd", nullptr, TYPE_DISK, 8, 0, 0, 0, 1,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};
Scsi_Upper_Driver sr_template = {nullptr, "cdrom", "sr", nullptr, TYPE_ROM, 11, 0, 0, 0, 1,
                                 nullptr, nullptr, nullptr, nullptr, nullptr};
