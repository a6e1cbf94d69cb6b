// The uniform CD-ROM layer: one policy for every CD-ROM drive (closing the
// tray before use, refusing empty drives, locking the door while open,
// ejecting on last close), the standard CD-ROM ioctls, packet-command
// helpers for drives that speak MMC, and /proc/sys/dev/cdrom. Drivers fill a
// cdrom_device per drive, point it at their cdrom_ops and register it; their
// block major then uses cdrom_fops.
//
// Callers (open, release, ioctl) run in process context under the big
// kernel lock, which serialises the drive list, the counters and options.
#pragma once
#include <vemox/types.h>
#include <uapi/cdrom.h>

struct inode;
struct file;
struct file_operations;
struct cdrom_device;

// Slot arguments.
constexpr int CDSL_NONE = 0x7ffffffe;     // no slot: unload
constexpr int CDSL_CURRENT = 0x7fffffff;  // the slot in use

// Drive status codes.
constexpr int CDS_NO_INFO = 0;
constexpr int CDS_NO_DISC = 1;
constexpr int CDS_TRAY_OPEN = 2;
constexpr int CDS_DRIVE_NOT_READY = 3;
constexpr int CDS_DISC_OK = 4;

// Disc status codes of CDROM_DISC_STATUS.
constexpr int CDS_AUDIO = 100;
constexpr int CDS_DATA_1 = 101;
constexpr int CDS_XA_2_1 = 103;
constexpr int CDS_XA_2_2 = 104;
constexpr int CDS_MIXED = 105;

// Capability bits (cdrom_ops::capability and cdrom_device::disabled_caps).
constexpr int CDC_CLOSE_TRAY = 0x1;
constexpr int CDC_OPEN_TRAY = 0x2;
constexpr int CDC_LOCK = 0x4;
constexpr int CDC_SELECT_SPEED = 0x8;
constexpr int CDC_SELECT_DISC = 0x10;
constexpr int CDC_MULTI_SESSION = 0x20;
constexpr int CDC_MCN = 0x40;
constexpr int CDC_MEDIA_CHANGED = 0x80;
constexpr int CDC_PLAY_AUDIO = 0x100;
constexpr int CDC_RESET = 0x200;
constexpr int CDC_IOCTLS = 0x400;
constexpr int CDC_DRIVE_STATUS = 0x800;
constexpr int CDC_GENERIC_PACKET = 0x1000;
constexpr int CDC_CD_R = 0x2000;
constexpr int CDC_CD_RW = 0x4000;
constexpr int CDC_DVD = 0x8000;
constexpr int CDC_DVD_R = 0x10000;
constexpr int CDC_DVD_RAM = 0x20000;

// Option bits (cdrom_device::options).
constexpr int CDO_AUTO_CLOSE = 0x1;
constexpr int CDO_AUTO_EJECT = 0x2;
constexpr int CDO_USE_FFLAGS = 0x4;
constexpr int CDO_LOCK = 0x8;
constexpr int CDO_CHECK_TYPE = 0x10;

// Medium-change latches: one per consumer.
constexpr int MEDIA_CHANGED_FS = 0;     // the file system's check
constexpr int MEDIA_CHANGED_IOCTL = 1;  // CDROM_MEDIA_CHANGED

constexpr int CDROM_PACKET_SIZE = 12;
constexpr unsigned CDROM_MAX_PACKET_DATA = 131072;

// One packet command: a 12-byte MMC command block and its data area. Also
// the user record of CDROM_SEND_PACKET.
struct cdrom_command {
    u8 cmd[CDROM_PACKET_SIZE];
    u8* data;
    unsigned int data_len;
    int status;
    u8* sense;  // 64 bytes, or null
    u8 reserved[16];
};
static_assert(sizeof(cdrom_command) == 44);

// Counted tracks of a disc.
struct tracktype {
    int data;
    int audio;
    int cdi;
    int xa;
    int error;  // 0 none or no information, 1 no disc
};
static_assert(sizeof(tracktype) == 20);

struct cdrom_ops {
    int (*open)(cdrom_device* cdi, int purpose);
    void (*release)(cdrom_device* cdi);
    int (*drive_status)(cdrom_device* cdi, int slot);
    int (*media_changed)(cdrom_device* cdi, int slot);
    int (*tray_move)(cdrom_device* cdi, int position);
    int (*lock_door)(cdrom_device* cdi, int lock);
    int (*select_speed)(cdrom_device* cdi, int speed);
    int (*select_disc)(cdrom_device* cdi, int slot);
    int (*get_last_session)(cdrom_device* cdi, cdrom_multisession* ms);
    int (*get_mcn)(cdrom_device* cdi, cdrom_mcn* mcn);
    int (*reset)(cdrom_device* cdi);
    int (*audio_ioctl)(cdrom_device* cdi, unsigned int cmd, void* arg);
    int (*dev_ioctl)(cdrom_device* cdi, unsigned int cmd, unsigned long arg);
    int capability;
    int n_minors;  // zeroed by register_cdrom, counted down by unregister_cdrom
    int (*generic_packet)(cdrom_device* cdi, cdrom_command* cgc);
};
static_assert(sizeof(cdrom_ops) == 16 * 4);

struct cdrom_device {
    cdrom_ops* ops;
    cdrom_device* next;
    void* handle;  // the driver's own; never read by the layer
    kdev_t dev;
    int mask;      // disabled capabilities
    int speed;
    int capacity;  // number of slots
    unsigned int options : 30;
    unsigned int mc_flags : 2;  // medium-change latches
    int use_count;
    char name[20];
    u8 sanyo_slot : 2;  // slot of a changer that selects through TEST UNIT READY
    u8 no_audio_page : 1;
    u8 reserved : 5;
};
static_assert(sizeof(cdrom_device) == 60);

// Mechanism status (MECHANISM STATUS answer), read into an area this large.
constexpr int CDROM_MECH_STATUS_AREA = 8 + 256 * 4;

// The layer-wide settings (/proc/sys/dev/cdrom).
extern int cdrom_autoclose;
extern int cdrom_autoeject;
extern int cdrom_lockdoor;
extern int cdrom_check_media_type;
extern int cdrom_debug;
extern int cdrom_keeplocked;

extern cdrom_device* topCdromPtr;
extern file_operations cdrom_fops;

int register_cdrom(cdrom_device* cdi);
int unregister_cdrom(cdrom_device* cdi);
void cdrom_count_tracks(cdrom_device* cdi, tracktype* tracks);
int cdrom_number_of_slots(cdrom_device* cdi);
int cdrom_select_disc(cdrom_device* cdi, int slot);
int init_cdrom_command(cdrom_command* cgc, void* buf, int len);
int cdrom_mode_sense(cdrom_device* cdi, cdrom_command* cgc, int page_code, int page_control);
int cdrom_mode_select(cdrom_device* cdi, cdrom_command* cgc);
int cdrom_get_last_written(kdev_t dev, long* last_written);
int cdrom_get_next_writable(kdev_t dev, long* next_writable);

// The file operations.
int cdrom_open(inode* ip, file* fp);
int cdrom_release(inode* ip, file* fp);
int cdrom_ioctl(inode* ip, file* fp, unsigned int cmd, unsigned long arg);
int cdrom_media_changed(kdev_t dev);

// Inside the layer (shared by the open and ioctl sides).
cdrom_device* cdrom_find_device(kdev_t dev);
bool cdrom_can(const cdrom_device* cdi, int capability);
int check_for_audio_disc(cdrom_device* cdi, cdrom_ops* cdo);
int media_changed(cdrom_device* cdi, int queue);
void sanitize_format(cdrom_addr* addr, u8* curr, u8 requested);
int cdrom_read_mech_status(cdrom_device* cdi, u8* area);
int cdrom_slot_status(cdrom_device* cdi, int slot);
int mmc_ioctl(cdrom_device* cdi, unsigned int cmd, unsigned long arg);
int dvd_read_struct(cdrom_device* cdi, dvd_struct* s);
int cdrom_read_subchannel(cdrom_device* cdi, cdrom_subchnl* q, int mcn);
int cdrom_read_cd(cdrom_device* cdi, cdrom_command* cgc, int lba, int blocksize, int nblocks);
int cdrom_read_block(cdrom_device* cdi, cdrom_command* cgc, int lba, int nblocks, int format, int blksize);
int cdrom_mode_select_6(cdrom_device* cdi, cdrom_command* cgc);
int cdrom_switch_blocksize(cdrom_device* cdi, int size);
int cdrom_get_disc_info(kdev_t dev, u8* di);
int cdrom_get_track_info(kdev_t dev, u16 track, u8 type, u8* ti);

struct ctl_table;
extern ctl_table cdrom_table[];  // the rows of /proc/sys/dev/cdrom
int cdrom_sysctl_info(ctl_table* ctl, int write, file* filp, void* buffer, size_t* lenp);
int cdrom_sysctl_handler(ctl_table* ctl, int write, file* filp, void* buffer, size_t* lenp);
void cdrom_sysctl_register();
void cdrom_update_settings();
int cdrom_sysctl_info_text(char* buf, int size);

// Trace lines of the layer, printed while `debug` is set.
#define cdinfo(...)                     \
    do {                                \
        if (cdrom_debug)                \
            printk(KERN_INFO __VA_ARGS__); \
    } while (0)
