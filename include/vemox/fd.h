// The floppy driver's records as user space exchanges them through the
// ioctls of block major 2, the ioctl numbers, and the calls other parts of
// the kernel make (start-up, the root mount's eject).
#pragma once
#include <vemox/types.h>

// A disk format: a row of the format table, a user format, and the 28-byte
// record of the format ioctls.
struct floppy_format {
    u32 total_sectors;  // 512-byte sectors on the disk
    u32 sectors;        // 512-byte sectors per track and side
    u32 sides;
    u32 tracks;
    u32 step_flags;  // FD_DOUBLE_STEP, FD_SWAP_SIDES
    u8 rw_gap;
    u8 rate_flags;  // rate code, 2M bit, size code - 2, perpendicular, FM
    u8 specify1;    // kept and returned only
    u8 format_gap;  // 0: cannot be formatted
    const char* format_name;
};
static_assert(sizeof(floppy_format) == 28);

constexpr u32 FD_DOUBLE_STEP = 0x1;
constexpr u32 FD_SWAP_SIDES = 0x2;
constexpr u8 FD_2M = 0x4;
constexpr u8 FD_PERP = 0x40;
constexpr u8 FD_FM = 0x80;

// Size code of a format: 128 << code bytes per controller sector.
constexpr int fd_size_code(u8 rate_flags) { return (((rate_flags >> 3) & 7) + 2) % 8; }

// The per-drive parameters: a drive kind's defaults and the 88-byte record
// of the drive-parameter ioctls.
struct floppy_drive_params {
    s8 cmos_type;
    u8 pad0[3];
    u32 max_rate;
    u32 head_load_ms;
    u32 head_unload_ms;
    u32 step_rate_us;
    u32 spinup_ticks;
    u32 spindown_ticks;
    u8 stop_offset;
    u8 select_ticks;       // 0: change line readable at once, latch cleared by a motor pulse
    u8 rotations_per_sec;  // 0: the motor is not stopped at a rotation phase
    u8 max_tracks;
    u32 timeout_ticks;
    u8 interleave_limit;
    u8 pad1[3];
    u32 error_limits[5];  // abort_after, track_read_after, reset_after, recal_after, report_after
    u8 drive_flags;       // FD_DEBUG ... FD_INVERTED_DCL
    u8 track_read_mask;
    s16 probe_list[8];  // format types tried while detecting; 0 ends
    u8 pad2[2];
    u32 check_interval;
    u32 native_type;
};
static_assert(sizeof(floppy_drive_params) == 88);
static_assert(__builtin_offsetof(floppy_drive_params, error_limits) == 40);
static_assert(__builtin_offsetof(floppy_drive_params, probe_list) == 62);
static_assert(__builtin_offsetof(floppy_drive_params, check_interval) == 80);

enum { FD_ABORT_AFTER, FD_TRACK_READ_AFTER, FD_RESET_AFTER, FD_RECAL_AFTER, FD_REPORT_AFTER };

constexpr u8 FD_DEBUG = 0x02;
constexpr u8 FD_SILENT_DCL_CLEAR = 0x04;
constexpr u8 FD_MESSAGES = 0x10;
constexpr u8 FD_BROKEN_DCL = 0x20;
constexpr u8 FD_INVERTED_DCL = 0x80;

// Drive state: the 52-byte record of the drive-state ioctls.
struct floppy_drive_struct {
    u32 state_flags;  // FD_TWADDLE_NEEDED ... FD_WRITE_OK (atomic bit operations)
    u32 motor_on_time;
    u32 select_time;
    u32 first_read_time;
    s16 probe_index;
    s16 head_track;  // -1 unknown, -2 one recalibration needed, -3 two
    s16 max_block_seen;
    u16 beyond_first_track;
    s32 media_generation;
    s32 keep_format;  // -1 for good, 1 until the next change, 0 none
    s32 open_count;   // -1 exclusive
    s32 open_minor;
    u32 last_check_time;
    u32 spare[2];
};
static_assert(sizeof(floppy_drive_struct) == 52);

// Bit numbers in state_flags.
constexpr int FD_TWADDLE_NEEDED_BIT = 0;
constexpr int FD_RECHECK_BIT = 1;
constexpr int FD_NEWCHANGE_BIT = 2;
constexpr int FD_MEDIA_CHANGED_BIT = 4;
constexpr int FD_WRITE_OK_BIT = 5;

// Controller state: the 32-byte record of the controller-state ioctl.
struct floppy_fdc_state {
    s32 specify1;
    s32 specify2;
    s32 rate_code;
    u8 version;
    u8 dor;
    u8 pad0[2];
    s32 base_port;
    u8 flags;  // bits 0-1 raw mark, 2 reset pending, 3 configure pending, 4-5 perpendicular state
    u8 pad1[3];
    s32 interface_version;
    u8 track_bytes[4];
};
static_assert(sizeof(floppy_fdc_state) == 32);

struct floppy_write_errors {
    u32 error_count;
    u32 first_error_sector;
    u32 first_error_generation;
    u32 last_error_sector;
    u32 last_error_generation;
    u32 worst_errors;
};
static_assert(sizeof(floppy_write_errors) == 24);

// One track to format: the 12-byte record of the format-track ioctl.
struct format_descr {
    s32 device;
    s32 side;
    s32 cylinder;
};
static_assert(sizeof(format_descr) == 12);

// A controller command with its data: the internal form of every operation
// and the 80-byte record of the raw-command ioctl.
struct floppy_raw_cmd {
    u32 flags;
    void* user_data;
    char* kernel_buffer;
    floppy_raw_cmd* next;
    s32 byte_count;  // after a transfer: the DMA residue
    s32 spare_length;
    s32 buffer_size;
    u8 rate_code;
    u8 command_count;  // up to 33: bytes past the sixteenth run on into reply_count and reply_bytes
    u8 command[16];
    u8 reply_count;
    u8 reply_bytes[16];
    u8 pad0;
    s32 seek_track;
    s32 result_code;
    s32 reserved[2];
};
static_assert(sizeof(floppy_raw_cmd) == 80);
static_assert(__builtin_offsetof(floppy_raw_cmd, reply_count) == 46);

constexpr u32 FD_RAW_READ = 0x1;
constexpr u32 FD_RAW_WRITE = 0x2;
constexpr u32 FD_RAW_NO_MOTOR = 0x4;  // on input
constexpr u32 FD_RAW_DISK_CHANGE = 0x4;  // on output
constexpr u32 FD_RAW_INTR = 0x8;
constexpr u32 FD_RAW_SPIN = 0x10;
constexpr u32 FD_RAW_NO_MOTOR_AFTER = 0x20;
constexpr u32 FD_RAW_NEED_DISK = 0x40;
constexpr u32 FD_RAW_NEED_SEEK = 0x80;
constexpr u32 FD_RAW_MORE = 0x100;
constexpr u32 FD_RAW_STOP_IF_FAILURE = 0x200;
constexpr u32 FD_RAW_STOP_IF_SUCCESS = 0x400;
constexpr u32 FD_RAW_SOFTFAILURE = 0x800;
constexpr u32 FD_RAW_FAILURE = 0x10000;
constexpr u32 FD_RAW_HARDFAILURE = 0x20000;

// Ioctl numbers of major 2.
constexpr unsigned FDCLRPRM = 0x0241;
constexpr unsigned FDSETPRM = 0x401c0242;
constexpr unsigned FDDEFPRM = 0x401c0243;
constexpr unsigned FDGETPRM = 0x801c0204;
constexpr unsigned FDMSGON = 0x0245;
constexpr unsigned FDMSGOFF = 0x0246;
constexpr unsigned FDFMTBEG = 0x0247;
constexpr unsigned FDFMTTRK = 0x400c0248;
constexpr unsigned FDFMTEND = 0x0249;
constexpr unsigned FDSETEMSGTRESH = 0x024a;
constexpr unsigned FDFLUSH = 0x024b;
constexpr unsigned FDSETMAXERRS = 0x4014024c;
constexpr unsigned FDGETMAXERRS = 0x8014020e;
constexpr unsigned FDGETDRVTYP = 0x8010020f;
constexpr unsigned FDSETDRVPRM = 0x40580290;
constexpr unsigned FDGETDRVPRM = 0x80580211;
constexpr unsigned FDGETDRVSTAT = 0x80340212;
constexpr unsigned FDPOLLDRVSTAT = 0x80340213;
constexpr unsigned FDRESET = 0x0254;
constexpr unsigned FDGETFDCSTAT = 0x80200215;
constexpr unsigned FDWERRORCLR = 0x0256;
constexpr unsigned FDWERRORGET = 0x80180217;
constexpr unsigned FDRAWCMD = 0x0258;
constexpr unsigned FDTWADDLE = 0x0259;
constexpr unsigned FDEJECT = 0x025a;

extern "C" {
int floppy_init();
// Waits until the controller is free, before the caller asks for another disk.
void floppy_eject();
}
