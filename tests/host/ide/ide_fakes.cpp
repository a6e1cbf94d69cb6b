// What the IDE driver calls outside itself, for the host tests: memory from
// the C library, a clock the tests move, timers and interrupt lines that
// only record, and the block layer's tables and request completion.
#include <cstdlib>
#include <cstring>
#include "ide_fakes.h"
#include <vemox/ide.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/slab.h>
#include <vemox/fs.h>
#include <asm/semaphore.h>
#include <asm/hardirq.h>
#include <asm/delay.h>

namespace idefake {
int timers_added;
int irqs_requested;
int requests_ended;
int requests_failed;
}

extern "C" {
volatile unsigned long jiffies;
unsigned char drive_info[32];
blk_queue blk_dev[MAX_BLKDEV];
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];
int* max_readahead[MAX_BLKDEV];
int* max_sectors[MAX_BLKDEV];
spinlock_t io_request_lock;

void* kmalloc(size_t size, int) { return std::malloc(size); }
void kfree(const void* p) { std::free(const_cast<void*>(p)); }
void __down(semaphore*) {}
void __up(semaphore*) {}
void sleep_on(waitqueue**) {}
void __invalidate_buffers(kdev_t, int) {}
int fsync_dev(kdev_t) { return 0; }
int check_disk_change(kdev_t) { return 0; }
const char* kdevname(kdev_t) { return "03:00"; }
super_block* get_super(kdev_t) { return nullptr; }
int invalidate_inodes(super_block*) { return 0; }
void set_blocksize(kdev_t, int) {}
int register_blkdev(unsigned, const char*, file_operations*) { return 0; }
int unregister_blkdev(unsigned, const char*) { return 0; }
ssize_t block_read(file*, char*, size_t, s64*) { return 0; }
ssize_t block_write(file*, const char*, size_t, s64*) { return 0; }
int block_fsync(file*, dentry*) { return 0; }
int blkelv_ioctl(kdev_t, unsigned long, unsigned long) { return 0; }
int is_read_only(kdev_t) { return 0; }
void set_device_ro(kdev_t, int) {}
void resetup_one_dev(gendisk*, int) {}

// Each call ends the whole request.
int end_that_request_first(request* req, int uptodate, const char*)
{
    idefake::requests_ended++;
    if (!uptodate)
        idefake::requests_failed++;
    req->nr_sectors = 0;
    return 0;
}
void end_that_request_last(request* req) { req->rq_status = RQ_INACTIVE; }
}

gendisk* gendisk_head;
gendisk* major_gendisk[MAX_BLKDEV];

void add_timer(timer_list* t)
{
    idefake::timers_added++;
    t->prev = &t->next;
}
void mod_timer(timer_list* t, unsigned long expires)
{
    t->expires = expires;
    add_timer(t);
}
int del_timer(timer_list* t)
{
    int pending = t->prev != nullptr;
    t->prev = nullptr;
    return pending;
}
void disable_irq(unsigned) {}
void disable_irq_nosync(unsigned) {}
void enable_irq(unsigned) {}
int request_irq(unsigned, irq_handler_t, unsigned long, const char*, void*)
{
    idefake::irqs_requested++;
    return 0;
}
void free_irq(unsigned, void*) {}
unsigned long probe_irq_on() { return 0; }
int probe_irq_off(unsigned long) { return 0; }
int check_region(unsigned long, unsigned long) { return 0; }
void request_region(unsigned long, unsigned long, const char*) {}
void release_region(unsigned long, unsigned long) {}
void __global_cli() {}
unsigned long __global_save_flags() { return 1; }
void __global_restore_flags(unsigned long) {}
void udelay(unsigned long) {}
