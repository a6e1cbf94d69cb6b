// What the power-management driver's event half (apm.cpp) and its firmware
// half (apm_bios.cpp) share; host tests stand in for the firmware half.
#pragma once
#include <asm/apm_bios.h>
#include <vemox/types.h>

struct file;
struct inode;
struct poll_table_struct;
struct waitqueue;

namespace apm {

// Events.
constexpr u16 APM_SYS_STANDBY = 0x0001;
constexpr u16 APM_SYS_SUSPEND = 0x0002;
constexpr u16 APM_NORMAL_RESUME = 0x0003;
constexpr u16 APM_CRITICAL_RESUME = 0x0004;
constexpr u16 APM_LOW_BATTERY = 0x0005;
constexpr u16 APM_POWER_STATUS_CHANGE = 0x0006;
constexpr u16 APM_UPDATE_TIME = 0x0007;
constexpr u16 APM_CRITICAL_SUSPEND = 0x0008;
constexpr u16 APM_USER_STANDBY = 0x0009;
constexpr u16 APM_USER_SUSPEND = 0x000a;
constexpr u16 APM_STANDBY_RESUME = 0x000b;
constexpr u16 APM_CAPABILITY_CHANGE = 0x000c;

// Firmware error codes.
constexpr int APM_SUCCESS = 0x00;
constexpr int APM_DISABLED = 0x01;
constexpr int APM_CONNECTED = 0x02;
constexpr int APM_NOT_CONNECTED = 0x03;
constexpr int APM_16_CONNECTED = 0x05;
constexpr int APM_32_CONNECTED = 0x07;
constexpr int APM_32_UNSUPPORTED = 0x08;
constexpr int APM_BAD_DEVICE = 0x09;
constexpr int APM_BAD_PARAM = 0x0a;
constexpr int APM_NOT_ENGAGED = 0x0b;
constexpr int APM_BAD_FUNCTION = 0x0c;
constexpr int APM_RESUME_DISABLED = 0x0d;
constexpr int APM_NO_ERROR = 0x53;
constexpr int APM_BAD_STATE = 0x60;
constexpr int APM_NO_EVENTS = 0x80;
constexpr int APM_NOT_PRESENT = 0x86;

// Power states.
constexpr u16 APM_STATE_READY = 0;
constexpr u16 APM_STATE_STANDBY = 1;
constexpr u16 APM_STATE_SUSPEND = 2;
constexpr u16 APM_STATE_OFF = 3;
constexpr u16 APM_STATE_BUSY = 4;
constexpr u16 APM_STATE_REJECT = 5;

constexpr unsigned APM_IOC_STANDBY = 0x4101;
constexpr unsigned APM_IOC_SUSPEND = 0x4102;
constexpr u32 APM_BIOS_MAGIC = 0x4101;
constexpr int APM_MAX_EVENTS = 20;
constexpr long APM_BOUNCE_TICKS = 300;  // suspend requests ignored after a resume

// One open of /dev/apm.
struct apm_open_record {
    u32 magic;
    apm_open_record* next;
    u32 suser : 1;
    u32 suspend_wait : 1;
    s32 suspend_result;
    s32 suspends_pending;
    s32 standbys_pending;
    s32 suspends_read;
    s32 standbys_read;
    s32 event_head;
    s32 event_tail;
    u16 events[APM_MAX_EVENTS];
};
static_assert(sizeof(apm_open_record) == 80);

extern int debug;
extern int apm_disabled;
extern int power_off_enabled;
extern apm_open_record* user_list;
extern int suspends_pending;
extern int standbys_pending;
extern int waiting_for_resume;
extern int ignore_bounce;
extern int busy_countdown;
extern const char driver_version[];

// Event half.
void parse_options(char* str);
void apm_error(const char* str, int err);
const char* event_name(unsigned event);
int send_event(u16 event, u16 undo, apm_open_record* sender);
void queue_event(u16 event, apm_open_record* sender);
void check_events();
void apm_event_handler();
int suspend();
void standby();
ssize_t do_read(file* fp, char* buf, size_t count, s64* ppos);
unsigned int do_poll(file* fp, poll_table_struct* wait);
int do_ioctl(inode* inode, file* filp, unsigned int cmd, unsigned long arg);
int do_open(inode* inode, file* filp);
int do_release(inode* inode, file* filp);

// Firmware half: each returns the firmware's error code, 0 on success.
const struct apm_bios_info& bios_info();
int set_power_state(u16 state);
int get_pm_event(u16* event, u16* info);
int get_power_status(u16* status, u16* bat, u16* life);
// The /proc/apm line from a connection version, the flags and a status
// (null: not asked or failed).
struct power_status {
    u16 status, bat, life;
};
int format_apm_line(char* buf, u16 version, u16 flags, const power_status* st);

}  // namespace apm

// The clock reset after a resume.
unsigned long get_cmos_time();
