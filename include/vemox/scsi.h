// The SCSI mid layer: its five records (adapter template, host, device,
// command block, upper driver), the result word and its codes, command
// states and owners, and the calls adapter modules and upper drivers make.
//
// Locking key: (q) io_request_lock, taken with interrupts off, guards every
// field of every record below unless marked otherwise; (a) changed with
// atomic instructions; (m) the mid-level queue locks; (c) set once at
// registration, read-only afterwards.
#pragma once
#include <vemox/types.h>
#include <vemox/blkdev.h>
#include <vemox/timer.h>
#include <asm/atomic.h>

struct module;
struct proc_entry;
struct semaphore;
struct task_struct;
struct waitqueue;

// ---- The result word ----
constexpr int status_byte(int r) { return (r >> 1) & 0x1f; }
constexpr int msg_byte(int r) { return (r >> 8) & 0xff; }
constexpr int host_byte(int r) { return (r >> 16) & 0xff; }
constexpr int driver_byte(int r) { return (r >> 24) & 0xff; }

enum : int {
    DID_OK = 0, DID_NO_CONNECT, DID_BUS_BUSY, DID_TIME_OUT, DID_BAD_TARGET, DID_ABORT,
    DID_PARITY, DID_ERROR, DID_RESET, DID_BAD_INTR, DID_PASSTHROUGH, DID_SOFT_ERROR,
};
enum : int {
    DRIVER_OK = 0, DRIVER_BUSY, DRIVER_SOFT, DRIVER_MEDIA, DRIVER_ERROR, DRIVER_INVALID,
    DRIVER_TIMEOUT, DRIVER_HARD, DRIVER_HAS_SENSE,
};
enum : int {
    SUGGEST_OK = 0, SUGGEST_RETRY, SUGGEST_ABORT, SUGGEST_REMAP, SUGGEST_DIE, SUGGEST_SENSE = 8,
};

// Status codes, (status byte >> 1) & 0x1f.
enum : int {
    GOOD = 0, CHECK_CONDITION = 1, CONDITION_GOOD = 2, BUSY = 4, INTERMEDIATE_GOOD = 8,
    INTERMEDIATE_C_GOOD = 10, RESERVATION_CONFLICT = 12, COMMAND_TERMINATED = 17,
    QUEUE_FULL = 20,
};

// The statuses with which a command has done what it was sent for.
static inline bool scsi_status_good(int status)
{
    return status == GOOD || status == CONDITION_GOOD || status == INTERMEDIATE_GOOD ||
           status == INTERMEDIATE_C_GOOD || status == COMMAND_TERMINATED;
}

// Sense keys (low nibble of sense byte 2).
enum : int {
    NO_SENSE = 0, RECOVERED_ERROR, NOT_READY, MEDIUM_ERROR, HARDWARE_ERROR, ILLEGAL_REQUEST,
    UNIT_ATTENTION, DATA_PROTECT, BLANK_CHECK, COPY_ABORTED = 10, ABORTED_COMMAND,
    VOLUME_OVERFLOW = 13, MISCOMPARE,
};

// Opcodes the mid layer itself sends or looks at.
enum : u8 {
    TEST_UNIT_READY = 0x00, REQUEST_SENSE = 0x03, INQUIRY = 0x12, MODE_SENSE = 0x1a,
};

// Command states.
enum : u16 {
    CMD_TIMEOUT = 0x1000, CMD_FINISHED = 0x1001, CMD_FAILED = 0x1002, CMD_QUEUED = 0x1003,
    CMD_UNUSED = 0x1006, CMD_DETACHING = 0x1008, CMD_INITIALIZING = 0x1009,
    CMD_BH_QUEUE = 0x100a, CMD_ML_QUEUE = 0x100b,
};
// Owners.
enum : u16 {
    OWNER_UPPER = 0x100, OWNER_MID, OWNER_ADAPTER, OWNER_ERROR_HANDLER, OWNER_BOTTOM_HALF,
    OWNER_NOBODY,
};
// Dispositions.
enum : int { NEEDS_RETRY = 0x2001, SUCCESS = 0x2002, FAILED = 0x2003, ADD_TO_MLQUEUE = 0x2006 };
// Mid-level queue reasons.
enum : int { MLQUEUE_HOST_BUSY = 0x1055, MLQUEUE_DEVICE_BUSY = 0x1056 };

// Request status of a command block's request copy.
constexpr int RQ_SCSI_BUSY = 0xffff;
constexpr int RQ_SCSI_DONE = 0xfffe;
constexpr int RQ_SCSI_DETACHING = 0xffe0;
constexpr int RQ_CMD_BUSY = RQ_SCSI_BUSY;
constexpr int RQ_CMD_DONE = RQ_SCSI_DONE;
constexpr int RQ_CMD_DETACHING = RQ_SCSI_DETACHING;

// Old-path flag: a reset by the old path is in progress.
constexpr unsigned IS_RESETTING = 0x08;

// Reset flags of the old path's reset.
constexpr unsigned RESET_SYNCHRONOUS = 0x01;
constexpr unsigned RESET_ASYNCHRONOUS = 0x02;
constexpr unsigned RESET_SUGGEST_BUS = 0x04;
constexpr unsigned RESET_SUGGEST_HOST = 0x08;

// Answers of an old adapter's old_abort (low byte).
enum : int {
    SCSI_ABORT_SNOOZE = 0, SCSI_ABORT_SUCCESS = 1, SCSI_ABORT_PENDING = 2, SCSI_ABORT_BUSY = 3,
    SCSI_ABORT_NOT_RUNNING = 4, SCSI_ABORT_ERROR = 5,
};
// Answers of an old adapter's old_reset: the action in the low byte, and
// what was reset.
enum : int {
    SCSI_RESET_SNOOZE = 0, SCSI_RESET_PUNT = 1, SCSI_RESET_SUCCESS = 2, SCSI_RESET_PENDING = 3,
    SCSI_RESET_WAKEUP = 4, SCSI_RESET_NOT_RUNNING = 5, SCSI_RESET_ERROR = 6,
    SCSI_RESET_BUS_RESET = 0x100, SCSI_RESET_HOST_RESET = 0x200,
};

// Kinds of scsi_reset_provider.
enum : int { SCSI_TRY_RESET_DEVICE = 1, SCSI_TRY_RESET_BUS = 2, SCSI_TRY_RESET_HOST = 3 };

// Registration types of scsi_register_module.
constexpr int MODULE_SCSI_HA = 1;
constexpr int MODULE_SCSI_DEV = 4;

// Device types (INQUIRY byte 0, low 5 bits).
enum : u8 {
    TYPE_DISK = 0, TYPE_TAPE = 1, TYPE_PRINTER = 2, TYPE_PROCESSOR = 3, TYPE_WORM = 4,
    TYPE_ROM = 5, TYPE_SCANNER = 6, TYPE_MOD = 7, TYPE_MEDIUM_CHANGER = 8, TYPE_ENCLOSURE = 13,
    TYPE_NO_LUN = 0x7f,
};

struct Scsi_Host;
struct Scsi_Device;
struct Scsi_Cmnd;

// The adapter template: written and owned by the adapter driver, read by
// the mid layer.
struct Scsi_Host_Driver {
    Scsi_Host_Driver* next;  // (c) link in scsi_hosts; non-null = registered
    ::module* module;
    proc_entry* proc_dir;  // /proc/scsi/<adapter>, number at most 320
    int (*proc_info)(char* buffer, char** start, off_t offset, int length, int host_no, int write);
    const char* name;
    int (*detect)(Scsi_Host_Driver* t);
    void (*revoke)(Scsi_Device* d);
    int (*release)(Scsi_Host* h);
    const char* (*info)(Scsi_Host* h);
    int (*ioctl)(Scsi_Device* d, int cmd, void* arg);
    int (*command)(Scsi_Cmnd* c);
    int (*queuecommand)(Scsi_Cmnd* c, void (*done)(Scsi_Cmnd*));
    int (*eh_strategy)(Scsi_Host* h);
    int (*eh_abort)(Scsi_Cmnd* c);
    int (*eh_device_reset)(Scsi_Cmnd* c);
    int (*eh_bus_reset)(Scsi_Cmnd* c);
    int (*eh_host_reset)(Scsi_Cmnd* c);
    int (*old_abort)(Scsi_Cmnd* c);
    int (*old_reset)(Scsi_Cmnd* c, unsigned int flags);
    int (*unit_attach)(Scsi_Device* d);
    int (*bios_geometry)(struct Disk* disk, kdev_t dev, int* geom);
    int queue_limit;  // 0: only command
    int own_id;
    u16 sg_limit;  // 0: no scatter-gather
    s16 cmds_per_lun;
    u8 present;  // hosts of this template
    unsigned isa_dma_only : 1;
    unsigned clustering : 1;
    unsigned new_error_handling : 1;
};

// One adapter instance; its private area of extra_bytes follows it.
struct Scsi_Host {
    Scsi_Host* next;  // link in scsi_hostlist
    Scsi_Device* devices;
    Scsi_Cmnd* pending;  // (m) mid-level queue through bh_next
    task_struct* eh_task;
    semaphore* eh_wait;    // null: no error-handler thread
    semaphore* eh_notify;  // upped when the thread has started or exited
    semaphore* eh_action;
    unsigned eh_active : 1;
    waitqueue* host_wait;
    Scsi_Host_Driver* hostt;  // its template
    atomic_t active_count;    // (a) command blocks checked out
    u16 busy_count;
    u16 failed_count;
    u16 extra_bytes;
    u16 host_no;
    int resetting;
    unsigned long last_reset;
    unsigned int max_id, max_lun, max_channel;
    Scsi_Host* block_next;
    unsigned wish_block : 1;
    unsigned long base;
    unsigned long io_port;
    u8 n_io_port;
    u8 dma_channel;  // 0xff: none
    unsigned int irq;
    unsigned int unique_id;
    int own_id, queue_limit;
    s16 cmds_per_lun;
    u16 sg_limit;
    unsigned in_recovery : 1;
    unsigned isa_dma_only : 1;
    unsigned clustering : 1;
    unsigned loaded_as_module : 1;
    unsigned host_blocked : 1;
    unsigned reverse_order : 1;
    void (*set_queue_depths)(Scsi_Host* h, Scsi_Device* first);
    // The adapter's private bytes.
    unsigned long hostdata[];
};

// One logical unit.
struct Scsi_Device {
    Scsi_Device *next, *prev;
    waitqueue* device_wait;  // waiting for a free command block
    Scsi_Host* host;
    u16 busy_count;
    void (*request_fn)();
    Scsi_Cmnd* command_list;
    u8 id, lun, channel;
    int attached;
    int access_count;
    void* host_data;
    u8 type;
    u8 scsi_level;
    char vendor[8], model[16], rev[4];
    u8 current_tag;
    u8 queue_depth;
    // first byte
    unsigned online : 1, writeable : 1, removable : 1, random : 1, has_cmdblocks : 1,
        changed : 1, busy : 1, lockable : 1;
    // second byte
    unsigned broken : 1, tagged_supported : 1, tagged_queue : 1, disconnect : 1,
        soft_reset : 1, single_lun : 1, : 2;
    // third byte
    unsigned was_reset : 1, expecting_cc_ua : 1, device_blocked : 1;
};

// One command block.
struct Scsi_Cmnd {
    Scsi_Host* host;
    u16 state, owner;
    Scsi_Device* device;
    Scsi_Cmnd* next;  // link in the device's command_list
    Scsi_Cmnd* reset_chain;
    int eh_state;
    void (*done)(Scsi_Cmnd*);
    unsigned long serial_number;  // non-zero while at the adapter
    unsigned long serial_number_at_timeout;
    int retries, allowed;
    int timeout_per_command, timeout;
    u8 internal_timeout;
    Scsi_Cmnd* bh_next;
    u8 target, lun, channel;
    u8 cmd_len, old_cmd_len;
    u8 cmnd[12];
    unsigned int request_bufflen;
    timer_list eh_timeout;
    void* request_buffer;
    u8 data_cmnd[12];
    u16 old_use_sg, use_sg;
    u16 sglist_len;
    u16 abort_reason;
    unsigned int bufflen;
    void* buffer;
    unsigned int underflow, transfersize;
    ::request request;
    u8 sense_buffer[16];
    unsigned int flags;
    unsigned parked_for_host : 1, parked_for_device : 1;
    int this_count;
    void (*scsi_done)(Scsi_Cmnd*);
    u8 scratch[36];
    void* host_scribble;
    int result;
    u8 tag;
    unsigned long pid;
};
static_assert(sizeof(Scsi_Cmnd::cmnd) == 12 && sizeof(Scsi_Cmnd::sense_buffer) == 16);
static_assert(sizeof(Scsi_Cmnd::scratch) == 36);

// An upper driver (disk, CD-ROM).
struct Scsi_Upper_Driver {
    Scsi_Upper_Driver* next;  // link in scsi_devicelist; non-null = registered
    const char* name;
    const char* tag;
    ::module* module;
    u8 scsi_type;
    u8 major;
    u8 nr_dev;
    u8 dev_noticed;
    u8 dev_max;
    unsigned blk : 1;
    int (*detect)(Scsi_Device* d);
    int (*init)();
    void (*finish)();
    int (*attach)(Scsi_Device* d);
    void (*detach)(Scsi_Device* d);
};

// One element of a scatter-gather list (12 bytes).
struct sg_segment {
    char* address;
    char* alt_address;  // original buffer while a bounce buffer stands in
    unsigned int length;
};
static_assert(sizeof(sg_segment) == 12);

// Valid extended sense.
constexpr bool sense_valid(const Scsi_Cmnd* c) { return (c->sense_buffer[0] & 0x70) == 0x70; }

// The logging word: ten 3-bit fields.
enum : int {
    SCSI_LOG_ERROR_SHIFT = 0, SCSI_LOG_TIMEOUT_SHIFT = 3, SCSI_LOG_SCAN_SHIFT = 6,
    SCSI_LOG_MLQUEUE_SHIFT = 9, SCSI_LOG_MLCOMPLETE_SHIFT = 12, SCSI_LOG_LLQUEUE_SHIFT = 15,
    SCSI_LOG_LLCOMPLETE_SHIFT = 18, SCSI_LOG_HLQUEUE_SHIFT = 21, SCSI_LOG_HLCOMPLETE_SHIFT = 24,
    SCSI_LOG_IOCTL_SHIFT = 27,
};

extern "C" {
extern unsigned int scsi_logging_level;
}
// A trace of level n in a field shows when the field's value exceeds n.
static inline bool scsi_log(int shift, unsigned level)
{
    return ((scsi_logging_level >> shift) & 7) > level;
}

// The mid layer's own message texts (DMA pool "scsi_free:" and the like) use
// the kernel log.
extern "C" {
// ---- Globals ----
extern const u8 scsi_command_size[8];
extern Scsi_Host_Driver* scsi_hosts;
extern Scsi_Host* scsi_hostlist;
extern Scsi_Upper_Driver* scsi_devicelist;
extern int max_scsi_hosts;
extern int next_scsi_host;
extern Scsi_Host* host_active;
extern unsigned long scsi_pid;
extern int scsi_loadable_module_flag;
extern unsigned int max_scsi_luns;
extern const char* const scsi_device_types[14];
extern unsigned int scsi_dma_free_sectors;
extern unsigned int scsi_need_isa_buffer;
extern unsigned int dma_sectors;
extern int need_isa_bounce_buffers;

// The built-in upper drivers.
extern Scsi_Upper_Driver sd_template;
extern Scsi_Upper_Driver sr_template;

// ---- Sending (scsi.cpp) ----
// Callers hold io_request_lock.
Scsi_Cmnd* scsi_allocate_device(request** reqp, Scsi_Device* d, int wait);
Scsi_Cmnd* scsi_request_queueable(request* req, Scsi_Device* d);
// The first request of q, in queue order, that its unit (device_of its
// device number; null: none) can take a command block for now; a request
// whose block took all of it leaves the queue.
Scsi_Cmnd* scsi_find_queueable(blk_queue* q, Scsi_Device* (*device_of)(kdev_t));
// Called by a request function (io_request_lock held) for a unit whose
// was_reset is set: a removable unit's door lock went with the reset and is
// set again, with the lock dropped, outside interrupt context. True when
// that happened and the queue must be looked at again.
bool scsi_relock_after_reset(Scsi_Device* d);
// Fails the head request of q whole (its unit has gone).
void scsi_fail_head_request(blk_queue* q, const char* name);
// The block requests the upper drivers answer alike: flushing a device's
// buffers and setting or reading its major's read-ahead. -ENOIOCTLCMD for
// any other.
int scsi_block_ioctl(kdev_t dev, unsigned int cmd, unsigned long arg);
void scsi_release_command(Scsi_Cmnd* c);
void scsi_do_cmd(Scsi_Cmnd* c, const void* cmnd, void* buffer, unsigned bufflen,
                 void (*done)(Scsi_Cmnd*), int timeout, int retries);
void scsi_make_blocked_list();

// ---- Completion and the mid-level queue (scsi_queue.cpp) ----
void scsi_done(Scsi_Cmnd* c);
void scsi_bottom_half_handler();
int scsi_decide_disposition(Scsi_Cmnd* c);
int scsi_check_sense(Scsi_Cmnd* c);
int scsi_retry_command(Scsi_Cmnd* c);
void scsi_finish_command(Scsi_Cmnd* c);
int scsi_mlqueue_insert(Scsi_Cmnd* c, int reason);
int scsi_mlqueue_finish(Scsi_Host* h, Scsi_Device* d);

// ---- The old completion path ----
void scsi_old_done(Scsi_Cmnd* c);
void scsi_old_times_out(Scsi_Cmnd* c);
// 0: the reset was done or is under way; 1: it did not take place.
int scsi_reset(Scsi_Cmnd* c, unsigned int flags);
int scsi_old_reset(Scsi_Cmnd* c, unsigned int flags);
// 0: the abort is done or under way; 1: a reset is needed.
int scsi_abort(Scsi_Cmnd* c, int reason);
// Re-arms the old path's timer for ticks (0: stops it); the ticks that
// were left.
int update_timeout(Scsi_Cmnd* c, int ticks);
void scsi_mark_host_reset(Scsi_Host* h);
// The old path's sense check: its suggestion (0 redo, 0x10 retry, 0x20
// abort, 0x30 remap, 0x80 ask for sense, 0xff fine).
int check_sense(Scsi_Cmnd* c);

// ---- Error handling (scsi_error.cpp) ----
void scsi_add_timer(Scsi_Cmnd* c, int ticks, void (*fn)(Scsi_Cmnd*));
int scsi_delete_timer(Scsi_Cmnd* c);
void scsi_times_out(Scsi_Cmnd* c);
int scsi_block_when_processing_errors(Scsi_Device* d);
void scsi_sleep(int ticks);
int scsi_error_handler(void* host);
// Recovery of a host whose commands have all failed or timed out; called
// by the thread with io_request_lock held. Returns 1 when every command
// was dealt with short of taking devices offline.
int scsi_unjam_host(Scsi_Host* h);
// How the error handler judges the answer to one of its own commands.
int scsi_eh_completed_normally(Scsi_Cmnd* c);
// Reset service: kind SCSI_TRY_RESET_*; SUCCESS or FAILED.
int scsi_reset_provider(Scsi_Device* d, int kind);

// ---- Ioctls and the firmware geometry (scsi_ioctl.cpp, scsicam.cpp) ----
enum : int {
    SCSI_IOCTL_SEND_COMMAND = 1, SCSI_IOCTL_TEST_UNIT_READY = 2, SCSI_IOCTL_START_UNIT = 5,
    SCSI_IOCTL_STOP_UNIT = 6, SCSI_IOCTL_DOORLOCK = 0x5380, SCSI_IOCTL_DOORUNLOCK = 0x5381,
    SCSI_IOCTL_GET_IDLUN = 0x5382, SCSI_IOCTL_TAGGED_ENABLE = 0x5383,
    SCSI_IOCTL_TAGGED_DISABLE = 0x5384, SCSI_IOCTL_PROBE_HOST = 0x5385,
    SCSI_IOCTL_GET_BUS_NUMBER = 0x5386,
};
int scsi_ioctl(Scsi_Device* d, int cmd, void* arg);
// The same with kernel buffers.
int kernel_scsi_ioctl(Scsi_Device* d, int cmd, void* arg);
int scsi_ioctl_send_command(Scsi_Device* d, void* arg);
// geom: heads, sectors per track, cylinders. The disk record's first word
// is its capacity in 512-byte sectors. 0, or -1 when block 0 is unreadable.
int scsicam_bios_param(struct Disk* disk, kdev_t dev, int* geom);
// From the end of the last partition of block 0's table; -1: no usable entry.
int scsi_partsize(const u8* block, unsigned long capacity, unsigned int* cyls, unsigned int* hds,
                  unsigned int* secs);
// The fixed mapping without a table; -1 when it gives no cylinder.
int scsi_setsize(unsigned long capacity, unsigned int* cyls, unsigned int* hds, unsigned int* secs);
// The whole guess from block 0 (null: unreadable table) into geom.
int scsi_geometry_from(const u8* block, unsigned long capacity, int* geom);

// ---- The DMA pool (scsi_dma.cpp) ----
void* scsi_malloc(unsigned int len);
int scsi_free(void* addr, unsigned int len);
void resize_dma_pool();
void* scsi_init_malloc(unsigned int size, int gfp);
void scsi_init_free(void* addr, unsigned int size);

// ---- Message texts (constants.cpp) ----
void print_opcode(int opcode);
void print_command(const u8* command);
void print_status(int status);
void print_sense(const char* devclass, Scsi_Cmnd* c);
int print_msg(const u8* msg);
void print_Scsi_Cmnd(Scsi_Cmnd* c);
void print_hostbyte(int result);
void print_driverbyte(int result);

// ---- The bus scan (scsi_scan.cpp) ----
void scan_scsis(Scsi_Host* h, int single, int channel, int id, int lun);
int get_device_flags(const u8* inquiry);
void print_inquiry(const u8* inquiry);

// ---- Registration (hosts.cpp) ----
int scsi_register_module(int type, void* ptr);
void scsi_unregister_module(int type, void* ptr);
Scsi_Host* scsi_register(Scsi_Host_Driver* t, int extra_bytes);
void scsi_unregister(Scsi_Host* h);
int scsi_register_device(Scsi_Upper_Driver* u);
int scsi_dev_init();
int scsi_init();
void scsi_build_commandblocks(Scsi_Device* d);
void launch_error_handler_thread(Scsi_Host* h);

// ---- /proc/scsi and boot options (scsi_proc.cpp) ----
int dispatch_scsi_info(int ino, char* buffer, char** start, off_t offset, int length, int write);
int scsi_proc_info(char* buffer, char** start, off_t offset, int length, int host_no, int write);
int generic_proc_info(char* buffer, char** start, off_t offset, int length, int host_no, int write,
                      const char* (*info)(Scsi_Host*), Scsi_Host* h);
void build_proc_dir_entries(Scsi_Host_Driver* t);
void scsi_proc_fill_inode(struct inode* i, int fill);
void proc_print_scsidevice(Scsi_Device* d, char* buffer, int* size, int pos);
void scsi_dump_status(int level);
}

// Boot options (vemox/init_entries.h declares them for the option table).
void scsi_luns_setup(char* str, int* ints);
void scsi_logging_setup(char* str, int* ints);

// Internal to the mid layer: the inner send used by scsi_do_cmd, retries
// and the mid-level queue. Returns the adapter's refusal (0: taken).
int scsi_dispatch_cmd(Scsi_Cmnd* c);
// The steps registration, start-up and the single-device scan share: init
// of every upper driver that noticed devices, attach of every upper driver
// to d with its command blocks built once (false: d is attached but has no
// blocks), and finish of every upper driver that took devices.
void scsi_init_upper_drivers();
bool scsi_attach_device(Scsi_Device* d);
void scsi_finish_upper_drivers();
// Whether the host is blocked for the device (d may be null).
bool scsi_host_blocked(Scsi_Host* h, Scsi_Device* d);
// The 16-bit wrap of the serial counter, for tests.
unsigned long scsi_next_serial();
extern unsigned long scsi_serial_counter;
