// The block layer's request machinery: request records, the per-major
// queues with their elevators, the per-major size tables and the calls
// drivers and the buffer cache make.
//
// Locking key: (q) io_request_lock, taken with local interrupts off;
// (s) statistics only, changed without a lock.
#pragma once
#include <vemox/types.h>
#include <vemox/tqueue.h>
#include <vemox/genhd.h>
#include <asm/spinlock.h>
#include <vemox/fs.h>
#include <asm/bitops.h>

struct semaphore;

constexpr int RQ_INACTIVE = -1;
constexpr int RQ_ACTIVE = 1;

constexpr int NR_REQUEST = 128;

// One block I/O request. All fields (q).
struct request {
    volatile int rq_status;  // RQ_INACTIVE: the slot is free
    kdev_t rq_dev;           // the real device of its buffers
    int cmd;                 // READ or WRITE
    int errors;              // the driver's retry count
    unsigned long start_time;
    unsigned long sector;              // first 512-byte sector on rq_dev
    unsigned long nr_sectors;          // sectors not yet completed
    unsigned long nr_segments;         // separate memory runs of its buffers
    unsigned long current_nr_sectors;  // sectors of the first buffer
    char* buffer;                      // data of the first buffer
    semaphore* sem;                    // upped at the end; never merged
    buffer_head* bh;                   // chain through req_next
    buffer_head* bhtail;
    request* next;
    int elevator_latency;  // how much more may still pass in front of it
};

struct elevator {
    int read_latency;
    int write_latency;
    int max_write_segments;
    int queue_ID;
};
static_assert(sizeof(elevator) == 16);

// The argument of the elevator ioctls, in user memory.
struct blkelv_ioctl_arg {
    int queue_ID;
    int read_latency;
    int write_latency;
    int max_write_segments;
};
static_assert(sizeof(blkelv_ioctl_arg) == 16);

constexpr unsigned BLKELVGET = 0x8004126a;
constexpr unsigned BLKELVSET = 0x4004126b;

// One per major.
struct blk_queue {
    void (*request_fn)();               // null: no driver
    request** (*queue)(kdev_t dev);     // optional per-device queue finder
    void* data;                         // the driver's
    request* current_request;           // (q) head; &plug while plugged
    request plug;                       // (q) placeholder head
    tqueue_entry plug_tq;               // runs unplug_device from tq_disk
    struct elevator elevator;           // (q)
};

extern "C" {
extern blk_queue blk_dev[MAX_BLKDEV];
extern int* blk_size[MAX_BLKDEV];       // size in KB per minor; null: no check
extern int* blksize_size[MAX_BLKDEV];   // soft block size; null or 0: 1024
extern int* hardsect_size[MAX_BLKDEV];  // hardware sector size
extern int read_ahead[MAX_BLKDEV];      // sectors
extern int* max_readahead[MAX_BLKDEV];
extern int* max_sectors[MAX_BLKDEV];    // null: 128
extern int* max_segments[MAX_BLKDEV];   // null: 128
extern unsigned long io_events[MAX_BLKDEV];  // (s)
extern request all_requests[NR_REQUEST];
extern spinlock_t io_request_lock;
extern waitqueue* wait_for_request;

void ll_rw_block(int rw, int nr, buffer_head* bh[]);
void make_request(int major, int rw, buffer_head* bh);
void add_request(blk_queue* dev, request* req);
void unplug_device(void* data);
// Caller holds io_request_lock.
int end_that_request_first(request* req, int uptodate, const char* name);
void end_that_request_last(request* req);
int is_read_only(kdev_t dev);
void set_device_ro(kdev_t dev, int flag);
int blkelv_ioctl(kdev_t dev, unsigned long cmd, unsigned long arg);
void req_new_io(request* req, int merge, int sectors);
void req_finished_io(request* req);
// Brings a minor's time sums up to date. Caller holds io_request_lock.
void disk_round_stats(hd_struct* hd);
int blk_dev_init();

// The RAM disk: its start from blk_dev_init, and the image loading that
// device_setup runs (rd_load from floppy, initrd_load from the initial RAM
// disk) and the root mount's second-floppy load.
int rd_init();
void rd_load();
void rd_load_secondary();
void initrd_load();
// Readies blocks [first, end) of a device (within its size) for writes
// through buffer heads other than the cache's own (page I/O, arrays, raw
// transfers): a RAM disk gets them into its cache for good, and an array
// every block of each RAM disk under it. 0 (at once for other devices), or
// -ENOMEM when memory ran out.
int rd_keep_blocks(kdev_t dev, int first, int end);
// The RAM disks a write to dev reaches, as a mask of their minors: dev
// itself, or the members of an array on it at any depth. Does not sleep.
unsigned rd_disks_under(kdev_t dev);
// make_request's step for a write queued to a RAM disk: the blocks a head
// that is not the cache's own buffer writes are made present (as far as
// memory allows). May sleep.
void rd_ready_for_write(buffer_head* bh);
}

// The soft block size of a device: its blksize_size entry, or 1024.
static inline int block_size_of(kdev_t dev)
{
    int* t = MAJOR(dev) < unsigned(MAX_BLKDEV) ? blksize_size[MAJOR(dev)] : nullptr;
    return t && t[MINOR(dev)] ? t[MINOR(dev)] : 1024;
}
