// The floppy driver's shared state and steps, between its files:
// floppy-formats (kinds, formats, options, the pure computations),
// floppy-fifo (the controller's byte protocol and chip detection),
// floppy-fdc (selection, motors, DMA, interrupt, the state machine),
// floppy-rw (mapping block requests onto the disk and the track buffer),
// floppy-queue (serving the request queue), floppy-file (device files and
// ioctls) and floppy.cpp (start-up, resources, eject).
#pragma once
#include <vemox/fd.h>
#include <vemox/types.h>

struct request;
struct file_operations;
struct timer_list;
struct waitqueue;

namespace floppy {

constexpr int MAJOR_NR = 2;
constexpr int N_DRIVE = 8;
constexpr int N_FDC = 2;

// Controller version codes, compared by magnitude.
constexpr u8 FDC_NONE = 0x00;
constexpr u8 FDC_UNKNOWN = 0x10;
constexpr u8 FDC_8272A = 0x20;
constexpr u8 FDC_82072 = 0x40;
constexpr u8 FDC_82072A = 0x45;
constexpr u8 FDC_82077_ORIG = 0x51;
constexpr u8 FDC_82077 = 0x52;
constexpr u8 FDC_82078_UNKN = 0x5f;
constexpr u8 FDC_82078 = 0x60;
constexpr u8 FDC_82078_1 = 0x62;
constexpr u8 FDC_S82078B = 0x62;
constexpr u8 FDC_87306 = 0x63;

// Registers relative to the base port.
constexpr int FD_DOR = 2;
constexpr int FD_STATUS = 4;
constexpr int FD_DSR = 4;
constexpr int FD_DATA = 5;
constexpr int FD_DIR = 7;
constexpr int FD_DCR = 7;

constexpr u8 STATUS_BUSYMASK = 0x0f;
constexpr u8 STATUS_BUSY = 0x10;
constexpr u8 STATUS_DMA = 0x20;
constexpr u8 STATUS_DIR = 0x40;
constexpr u8 STATUS_READY = 0x80;

// Commands.
constexpr u8 FD_SPECIFY = 0x03;
constexpr u8 FD_GETSTATUS = 0x04;
constexpr u8 FD_RECALIBRATE = 0x07;
constexpr u8 FD_SENSEI = 0x08;
constexpr u8 FD_DUMPREGS = 0x0e;
constexpr u8 FD_SEEK = 0x0f;
constexpr u8 FD_PERPENDICULAR = 0x12;
constexpr u8 FD_CONFIGURE = 0x13;
constexpr u8 FD_UNLOCK = 0x14;
constexpr u8 FD_PARTID = 0x18;
constexpr u8 FD_DRIVESPEC = 0x8e;
constexpr u8 FD_READ = 0xe6;
constexpr u8 FD_WRITE = 0xc5;
constexpr u8 FD_FORMAT = 0x4d;

// Command bytes of a data command.
enum { COMMAND = 0, DR_SELECT, TRACK, HEAD, SECTOR, SIZECODE, SECT_PER_TRACK, GAP, SIZECODE2 };
// Command bytes of a format command.
enum { F_SIZECODE = 2, F_SECT_PER_TRACK, F_GAP, F_FILL };

// Controller record flag byte.
constexpr u8 FDC_RAW_MARK = 0x03;
constexpr u8 FDC_RESET = 0x04;
constexpr u8 FDC_NEED_CONFIGURE = 0x08;
constexpr int FDC_PERP_SHIFT = 4;

// The formats, the kinds and the per-drive parameters.
extern floppy_format floppy_type[32];
extern const floppy_drive_params default_drive_params_init[7];
extern floppy_drive_params default_drive_params[7];
extern const char* const drive_kind_names[7];
extern floppy_drive_params drive_params[N_DRIVE];
extern floppy_drive_struct drive_state[N_DRIVE];
extern floppy_write_errors write_errors[N_DRIVE];
extern floppy_fdc_state fdc_state[N_FDC];
extern floppy_format* current_type[N_DRIVE];
extern floppy_format user_params[N_DRIVE];
extern int floppy_sizes[256];
extern int floppy_blocksizes[256];

// Options.
extern int FLOPPY_IRQ, FLOPPY_DMA, allowed_drive_mask, can_use_virtual_dma, use_virtual_dma;
int fd_get_dma_residue();
extern int FDC1, FDC2, print_unex, fifo_depth, no_fifo, slow_floppy, initialising, have_no_fdc;

// The operation being served.
extern int current_drive, fdc;
extern floppy_raw_cmd* raw_cmd;
extern floppy_raw_cmd default_raw_cmd;
extern floppy_format* _floppy;
extern int probing;
extern int* errors;
extern int format_errors;
extern u8 reply_buffer[16];
extern int inr;
extern unsigned long fake_change;
extern int usage_count;

// The track buffer.
extern char* floppy_track_buffer;
extern int max_buffer_sectors;
extern int buffer_track, buffer_drive, buffer_min, buffer_max;
extern int sector_t_, in_sector_offset;
extern long current_count_sectors;

// Minor numbers.
constexpr int UNIT(int drive) { return drive & 3; }
constexpr int FDC(int drive) { return drive >> 2; }
constexpr int DRIVE(unsigned minor) { return int((minor & 3) | ((minor & 0x80) >> 5)); }
constexpr int TYPE(unsigned minor) { return int((minor >> 2) & 0x1f); }
constexpr unsigned AUTO_MINOR(int drive) { return unsigned((drive & 3) | ((drive & 4) << 5)); }
constexpr bool REVDRIVE_OK(int drive) { return drive >= 0 && drive < N_DRIVE; }

inline floppy_drive_params& DP() { return drive_params[current_drive]; }
inline floppy_drive_struct& DRS() { return drive_state[current_drive]; }
inline floppy_fdc_state& FDCS() { return fdc_state[fdc]; }

// floppy-formats: option keywords, kinds, pure computations.
void floppy_set_flags(int* ints, int param, int flag);
void daring(int* ints, int param);
void set_cmos(int* ints);
void config_types();
u8 read_cmos_drive_byte();
// The two specify bytes for a drive's parameters.
struct specify_bytes {
    u8 first, second;
};
specify_bytes fdc_specify_bytes(u8 version, int rate_code, const floppy_drive_params& p, bool slow,
                                bool no_dma);
// Ticks from now until the motor of a drive is switched off.
unsigned long motor_off_delay(unsigned long now, unsigned long first_read_time,
                              const floppy_drive_params& p);
// Fills ids (4 bytes per sector, n entries) for formatting one track.
// Returns n.
int format_track_ids(const floppy_format& f, int cylinder, int side, u8* ids);

// floppy-fifo: the byte protocol.
int output_byte(u8 byte);
int result();
int need_more_output();
int fdc_configure();
u8 get_fdc_version();
u8 fd_inb(int reg);
void fd_outb(u8 value, int reg);
void show_floppy();
// A controller that breaks the byte protocol: set with the pending reset,
// charged to the data operation in progress when the reset completes.
extern bool controller_failed;
void controller_failure();
bool may_report_failure();
void show_floppy_limited();

// floppy-fdc: the machine.
struct cont_t {
    void (*interrupt)();
    void (*redo)();
    void (*error)();
    void (*done)(int);
};
extern const cont_t* cont;
extern const cont_t rw_cont, format_cont, poll_cont, reset_cont, raw_cmd_cont, wakeup_cont, intr_cont;
int lock_fdc(int drive, bool interruptible);
// Takes the driver lock only when it is free, without sleeping.
bool trylock_fdc(int drive);
void unlock_fdc();
void process_fd_request();
int wait_til_done(void (*handler)(), bool interruptible);
int poll_drive(bool interruptible, u32 flag);
void schedule_bh(void (*handler)());
void reschedule_timeout(int drive, const char* message, int marg);
void is_alive(const char* message);
void set_fdc(int drive);
int set_dor(int fdc, u8 mask, u8 data);
int disk_change(int drive);
void twaddle();
void floppy_start();
void floppy_ready();
void reset_fdc();
void reset_fdc_info(int mode);
void floppy_off(unsigned drive);
int start_motor(void (*function)());
int interpret_errors();
void bad_flp_intr();
void generic_done(int result);
void generic_success();
void generic_failure();
void success_and_wakeup();
void empty();
void cancel_activity();
void stop_timeout();
int floppy_grab_irq_and_dma();
void floppy_release_irq_and_dma();
void fd_disable_dma();
bool fd_dma_reachable(const char* addr, unsigned long size);
char* fd_dma_mem_alloc(unsigned long size);
void fd_dma_mem_free(char* addr, unsigned long size);
char* fd_vdma_mem_alloc(unsigned long size);
bool fd_is_dma_memory(const char* addr);
extern int fdc_busy;
constexpr int FD_COMMAND_ERROR = 2;
constexpr int FD_COMMAND_OKAY = 3;
int fd_dma_residue();
void show_fifo_log();
extern int resultsize;
extern unsigned long lastredo;
extern int command_status;
extern int initial_reset_flag;

inline bool fdc_flag(u8 bit) { return FDCS().flags & bit; }
void set_reset_pending(bool on);
bool reset_pending();

// floppy-rw: requests onto the disk.
void set_floppy(unsigned minor);
int make_raw_rw_request();
int transfer_size(int ssize, int max_sector, int max_size);
void copy_buffer(int ssize, int max_sector, int max_sector_2);
int buffer_chain_size();
void virtualdmabug_workaround();
int next_valid_format();
request* fd_current();

// floppy-queue: the request queue.
void redo_fd_request();
void do_fd_request();
void rw_interrupt();
void request_done(int uptodate);
// Fails every buffer of the request being served, not only the first: after
// a time-out, or with the disk gone, the others would fail the same way,
// each after its own wait.
void fail_whole_request();
// Whether the queue's head is the request redo_fd_request took on and has
// not finished.
bool serving_request();

// floppy-file: device files.
extern file_operations floppy_fops;
int user_reset_fdc(int drive, int arg, bool interruptible);
int invalidate_drive(kdev_t rdev);

}  // namespace floppy

// Messages of the driver begin "floppy%d: " with the current drive.
#define DPRINT(fmt, ...) printk("floppy%d: " fmt, floppy::current_drive __VA_OPT__(, ) __VA_ARGS__)
