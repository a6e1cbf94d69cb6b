// The IDE (ATA/ATAPI) driver family: interfaces (one register block with up
// to two drives), drives, hardware groups (interfaces that may not run
// commands at the same time), subdrivers, settings and the calls between
// the core, the probe, the disk subdriver and the ioctl layer.
//
// Locking key: (q) io_request_lock, taken with local interrupts off;
// (g) the global interrupt lock (start-up, registration and removal).
#pragma once
#include <vemox/types.h>
#include <vemox/hdreg.h>
#include <vemox/timer.h>
#include <vemox/blkdev.h>
#include <vemox/genhd.h>
#include <vemox/wait.h>
#include <vemox/message_limit.h>

struct inode;
struct file;
struct proc_entry;
struct pci_dev;
struct ide_hwif;
struct ide_drive;
struct ide_group;
struct ide_driver;
struct ide_setting;

constexpr int MAX_HWIFS = 6;
constexpr int MAX_DRIVES = 2;
constexpr int PARTN_BITS = 6;
constexpr int PARTN_MASK = (1 << PARTN_BITS) - 1;
constexpr int SECTOR_WORDS = 512 / 4;

// Handler results.
constexpr int IDE_FINISHED = 0;
constexpr int IDE_IN_PROGRESS = 1;

// Drive media kinds.
constexpr u8 ide_disk = 0x20;
constexpr u8 ide_cdrom = 0x05;
constexpr u8 ide_tape = 0x01;
constexpr u8 ide_floppy = 0x00;
constexpr u8 ide_optical = 0x07;

// Chipset kinds.
enum hwif_chipset {
    ide_unknown = 0, ide_generic, ide_pci, ide_cmd640, ide_dtc2278, ide_ali14xx, ide_qd6580,
    ide_umc8672, ide_ht6560b, ide_pdc4030, ide_rz1000, ide_trm290, ide_cmd646, ide_4drives
};

// Register indexes of io_ports.
enum {
    IDE_DATA_OFFSET = 0, IDE_ERROR_OFFSET, IDE_NSECTOR_OFFSET, IDE_SECTOR_OFFSET,
    IDE_LCYL_OFFSET, IDE_HCYL_OFFSET, IDE_SELECT_OFFSET, IDE_STATUS_OFFSET,
    IDE_CONTROL_OFFSET, IDE_IRQ_OFFSET, IDE_NR_PORTS
};

// Status bits that fail a command: reads, anything, writes.
constexpr u8 BAD_R_STAT = BUSY_STAT | ERR_STAT;
constexpr u8 BAD_STAT_BITS = BAD_R_STAT | DRQ_STAT;
constexpr u8 BAD_W_STAT_BITS = BAD_R_STAT | WRERR_STAT;

// Pending special commands (ide_drive::special).
constexpr u8 SPECIAL_SET_GEOMETRY = 0x01;
constexpr u8 SPECIAL_RECALIBRATE = 0x02;
constexpr u8 SPECIAL_SET_MULTMODE = 0x04;
constexpr u8 SPECIAL_SET_TUNE = 0x08;

// The request command code of a drive command (reads are 0, writes 1).
constexpr int IDE_DRIVE_CMD = 99;

// Queueing actions of ide_do_drive_cmd.
enum ide_action { IDE_ACTION_WAIT = 0, IDE_ACTION_NEXT, IDE_ACTION_PREEMPT, IDE_ACTION_APPEND };

// The error ladder.
constexpr int ERROR_MAX = 8;
constexpr int ERROR_RESET = 3;
constexpr int ERROR_RECAL = 1;

constexpr unsigned long WAIT_DRQ = 5;          // ticks for data request after a write command
constexpr unsigned long WAIT_READY = 500;      // ticks for a drive to become ready
constexpr unsigned long WAIT_PIDENTIFY = 500;  // IDENTIFY PACKET DEVICE
constexpr unsigned long WAIT_WORSTCASE = 3000; // resets and spin-up
constexpr unsigned long WAIT_CMD = 1000;       // ordinary commands

typedef int (*ide_handler_t)(ide_drive* drive);
typedef unsigned long (*ide_expiry_t)(ide_drive* drive);

// Kinds of error report limited per drive and per interface.
constexpr int IDE_MESSAGE_KINDS = 4;

// One drive. Fields as the driver family uses them; (q) where a handler
// may read them while another context writes.
struct ide_drive {
    request* queue;               // (q) the drive's own request queue
    ide_drive* next;              // (q) next present drive of the group ring
    unsigned long sleep;          // (q) not served before this tick; 0 = now
    unsigned long service_start;  // (q)
    unsigned long service_time;   // (q)
    u8 special;                   // pending special commands
    u8 keep_settings;
    u8 using_dma;
    u8 waiting_for_dma;
    u8 unmask;
    u8 slow;
    u8 bswap;
    u8 dsc_overlap;
    u8 nice1;
    unsigned present : 1;
    unsigned noprobe : 1;
    unsigned busy : 1;            // (q) being revalidated
    unsigned removable : 1;
    unsigned forced_geom : 1;
    unsigned no_unmask : 1;
    unsigned no_io_32bit : 1;
    unsigned nobios : 1;
    unsigned revalidate : 1;
    unsigned atapi_overlap : 1;
    unsigned nice0 : 1;
    unsigned nice2 : 1;
    unsigned doorlocking : 1;
    unsigned autotune : 2;        // 0 default, 1 tune, 2 never
    unsigned remap_0_to_1 : 1;
    u8 media;
    u8 select;                    // 0xA0 | unit << 4; 0x40 = LBA
    u8 ctl;
    u8 ready_stat;
    u8 mult_count;
    u8 mult_req;
    u8 tune_req;
    u8 io_32bit;
    u8 bad_wstat;
    u8 nowerr;
    u8 sect0;
    u8 usage;                     // opens
    u8 head, sect;
    u8 bios_head, bios_sect;
    u16 bios_cyl, cyl;
    ide_hwif* hwif;
    waitqueue* wqueue;
    hd_driveid* id;
    hd_struct* part;
    char name[4];
    ide_driver* driver;
    void* driver_data;
    proc_entry* proc;
    ide_setting* settings;
    char driver_req[10];
    // The drive's error reports by kind (operation, status and error bytes):
    // a drive that fails every read and retry is not let flood the console.
    message_kind error_messages[IDE_MESSAGE_KINDS];
};

// One interface (register block).
struct ide_hwif {
    ide_hwif* next;               // (q) next interface of the group ring
    ide_group* group;
    u16 io_ports[IDE_NR_PORTS];
    ide_drive drives[MAX_DRIVES];
    gendisk* gd;
    void (*tuneproc)(ide_drive* drive, u8 pio);
    void (*selectproc)(ide_drive* drive);
    int (*dmaproc)(int action, ide_drive* drive);
    u32* dmatable;
    ide_hwif* mate;
    u32 dma_base;
    u32 dma_extra;
    int irq;
    u8 major;
    char name[6];
    u8 index;
    int chipset;
    unsigned noprobe : 1;
    unsigned present : 1;
    unsigned serialized : 1;
    unsigned sharing_irq : 1;
    unsigned reset : 1;
    unsigned autodma : 1;
    u8 channel;
    pci_dev* pci_devp;
    u16 pci_vendor, pci_device;
    message_kind reset_messages[IDE_MESSAGE_KINDS];  // the bus resets' results by kind
};

// One hardware group. All fields (q).
struct ide_group {
    ide_handler_t handler;    // what the next interrupt runs; null = none expected
    int busy;
    int sleeping;
    ide_drive* drive;
    ide_hwif* hwif;
    request* current_rq;
    timer_list timer;
    request write_copy;
    unsigned long poll_deadline;
    ide_expiry_t expiry_fn;
};

// Subdriver operations, in slot order.
struct ide_driver {
    const char* name;
    const char* version;
    u8 media;
    unsigned busy : 1;
    unsigned supports_dma : 1;
    unsigned supports_dsc_overlap : 1;
    int (*cleanup)(ide_drive* drive);
    int (*do_request)(ide_drive* drive, request* rq, unsigned long block);
    void (*end_request)(int uptodate, ide_group* group);
    int (*ioctl)(ide_drive* drive, inode* i, file* f, unsigned cmd, unsigned long arg);
    int (*open)(inode* i, file* f, ide_drive* drive);
    void (*release)(inode* i, file* f, ide_drive* drive);
    int (*media_change)(ide_drive* drive);
    void (*pre_reset)(ide_drive* drive);
    unsigned long (*capacity)(ide_drive* drive);
    int (*special)(ide_drive* drive);
    const void* proc;
};

enum { IDE_PROBE_MODULE = 1, IDE_DRIVER_MODULE = 2 };

struct ide_module {
    int type;
    int (*init)();
    ide_driver* driver;
    ide_module* next;
};

// Setting records.
enum { SETTING_READ = 0x01, SETTING_WRITE = 0x02, SETTING_RW = 0x03 };
enum { TYPE_INT = 0, TYPE_INTA = 1, TYPE_BYTE = 2, TYPE_SHORT = 3 };

struct ide_setting {
    char* name;
    int rw;
    int read_ioctl;
    int write_ioctl;
    int data_type;
    int min, max;
    int mul_factor, div_factor;
    void* data;
    int (*set)(ide_drive* drive, int value);
    int auto_remove;
    ide_setting* next;
};

// Drive-command argument block bytes.
enum { DRIVE_CMD_COMMAND = 0, DRIVE_CMD_NSECT = 1, DRIVE_CMD_FEATURE = 2, DRIVE_CMD_DATA = 3 };

// Port helpers.
static inline u16 IDE_DATA_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_DATA_OFFSET]; }
static inline u16 IDE_ERROR_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_ERROR_OFFSET]; }
static inline u16 IDE_FEATURE_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_ERROR_OFFSET]; }
static inline u16 IDE_NSECTOR_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_NSECTOR_OFFSET]; }
static inline u16 IDE_SECTOR_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_SECTOR_OFFSET]; }
static inline u16 IDE_LCYL_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_LCYL_OFFSET]; }
static inline u16 IDE_HCYL_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_HCYL_OFFSET]; }
static inline u16 IDE_SELECT_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_SELECT_OFFSET]; }
static inline u16 IDE_STATUS_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_STATUS_OFFSET]; }
static inline u16 IDE_COMMAND_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_STATUS_OFFSET]; }
static inline u16 IDE_CONTROL_REG(const ide_drive* d) { return d->hwif->io_ports[IDE_CONTROL_OFFSET]; }

// Status OK for (good, bad).
static inline bool OK_STAT(u8 stat, u8 good, u8 bad) { return (stat & (good | bad)) == good; }

static inline ide_group* HWGROUP(const ide_drive* d) { return d->hwif->group; }

// Single-byte port accesses, each followed by the short I/O pause.
u8 IN_BYTE(u16 port);
void OUT_BYTE(u8 value, u16 port);
static inline u8 GET_STAT(const ide_drive* d) { return IN_BYTE(IDE_STATUS_REG(d)); }

extern "C" {
extern ide_hwif ide_hwifs[MAX_HWIFS];
extern ide_module* ide_modules;
extern unsigned char drive_info[32];
extern file_operations ide_fops;
extern int initializing;
extern int noautodma;
extern int idebus_parameter;
extern int system_bus_speed;
extern const u8 ide_hwif_to_major[MAX_HWIFS];

// Core (request loop, interrupts, timer, data transfer).
void init_ide_data();
void init_hwif_data(unsigned index);
void do_ide0_request();
void do_ide1_request();
void do_ide2_request();
void do_ide3_request();
void do_ide4_request();
void do_ide5_request();
request** ide_get_queue(kdev_t dev);
void ide_do_request(ide_group* group, int masked_irq);
int start_request(ide_drive* drive);
void ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned long timeout,
                     ide_expiry_t expiry);
void ide_end_request(int uptodate, ide_group* group);
// Ends the group's request buffer by buffer until `sectors` are done (or the
// request is), under one hold of the request lock: for a transfer that moved
// them all at once.
void ide_end_request_sectors(int uptodate, ide_group* group, long sectors);
void ide_stall_queue(ide_drive* drive, unsigned long timeout);
void ide_intr(int irq, void* dev_id, register_frame* regs);
void ide_timer_expiry(unsigned long data);
void ide_input_data(ide_drive* drive, void* buffer, unsigned int wcount);
void ide_output_data(ide_drive* drive, void* buffer, unsigned int wcount);
void atapi_input_bytes(ide_drive* drive, void* buffer, unsigned int bytecount);
void atapi_output_bytes(ide_drive* drive, void* buffer, unsigned int bytecount);
unsigned long current_capacity(ide_drive* drive);
void ide_geninit(gendisk* gd);
// The drive a minor belongs to, or null.
ide_drive* get_info_ptr(kdev_t dev);

// Drive commands, reset and errors.
void ide_init_drive_cmd(request* rq);
int ide_do_drive_cmd(ide_drive* drive, request* rq, int action);
int ide_wait_cmd(ide_drive* drive, int cmd, int nsect, int feature, int sectors, u8* buf);
void ide_cmd(ide_drive* drive, u8 cmd, u8 nsect, ide_handler_t handler);
int ide_wait_stat(int* startstop, ide_drive* drive, u8 good, u8 bad, unsigned long timeout);
int ide_error(ide_drive* drive, const char* msg, u8 stat);
u8 ide_dump_status(ide_drive* drive, const char* msg, u8 stat);
void ide_end_drive_cmd(ide_drive* drive, u8 stat, u8 err);
int ide_do_reset(ide_drive* drive);
int execute_drive_cmd(ide_drive* drive, request* rq);
int do_special(ide_drive* drive);

// Probe and registration.
int ide_init();
void probe_for_hwifs();
void ide_init_builtin_drivers();
int ideprobe_init();
void ide_fixstring(u8* s, int bytecount, int byteswap);
int drive_is_flashcard(ide_drive* drive);
int ide_register(int data_port, int ctl_port, int irq);
void ide_unregister(unsigned index);

// Subdriver registry and block-device operations.
int ide_register_subdriver(ide_drive* drive, ide_driver* driver, int version);
int ide_unregister_subdriver(ide_drive* drive);
ide_drive* ide_scan_devices(u8 media, const char* name, ide_driver* driver, int n);
int ide_register_module(ide_module* module);
void ide_unregister_module(ide_module* module);
void ide_init_module(int type);
void revalidate_drives();
int ide_replace_subdriver(ide_drive* drive, const char* driver);
int ide_revalidate_disk(kdev_t dev);

// Settings, ioctls, boot options.
void ide_add_setting(ide_drive* drive, const char* name, int rw, int read_ioctl, int write_ioctl,
                     int data_type, int min, int max, int mul_factor, int div_factor, void* data,
                     int (*set)(ide_drive*, int));
void ide_remove_setting(ide_drive* drive, const char* name);
ide_setting* ide_find_setting_by_ioctl(ide_drive* drive, int cmd);
ide_setting* ide_find_setting_by_name(ide_drive* drive, const char* name);
void auto_remove_settings(ide_drive* drive);
int ide_read_setting(ide_drive* drive, ide_setting* setting);
int ide_write_setting(ide_drive* drive, ide_setting* setting, int val);
int ide_spin_wait_hwgroup(ide_drive* drive, unsigned long* flags);
void ide_add_generic_settings(ide_drive* drive);
int ide_ioctl(inode* i, file* f, unsigned int cmd, unsigned long arg);
int match_parm(const char* s, const char* const* keywords, int* vals, int max_vals);
int stridx(const char* s, char c);

// The disk subdriver.
int idedisk_init();
// The ATAPI CD-ROM subdriver (installation build).
int ide_cdrom_init();
// The ATAPI removable-disk subdriver (installation build).
int idefloppy_init();
int lba_capacity_is_ok(hd_driveid* id);
int ide_xlate_1024(kdev_t dev, int xparm, const char* msg);
}

// PCI chipsets, bus-master DMA and chipset quirks.

// Bus-master engine: actions of an interface's dmaproc.
enum ide_dma_action {
    ide_dma_read = 0, ide_dma_write = 1, ide_dma_begin = 2, ide_dma_end = 3, ide_dma_check = 4,
    ide_dma_on = 5, ide_dma_off = 6, ide_dma_off_quietly = 7, ide_dma_test_irq = 8
};
// Register offsets from a channel's bus-master base and their bits.
constexpr unsigned BM_COMMAND = 0, BM_STATUS = 2, BM_TABLE = 4;
constexpr u8 BM_CMD_START = 0x01, BM_CMD_TO_MEMORY = 0x08;
constexpr u8 BM_STAT_ACTIVE = 0x01, BM_STAT_ERROR = 0x02, BM_STAT_INTR = 0x04;
constexpr u8 BM_STAT_DRIVE0_DMA = 0x20, BM_STAT_DRIVE1_DMA = 0x40, BM_STAT_SIMPLEX = 0x80;
constexpr unsigned PRD_BYTES = 2048;   // one interface's descriptor table
constexpr unsigned PRD_ENTRIES = 256;  // room in it; the builder uses at most 255
constexpr u32 PRD_LAST = 0x80000000u;

// One enable bit of a chip's channel: 0 register = always enabled.
struct ide_pci_enablebit {
    u8 reg, mask, val;
};

// One known controller; the last row (ids 0/0) is any other IDE-class one.
struct ide_pci_chipset {
    u16 vendor, device;
    const char* name;
    void (*init_hwif)(ide_hwif* hwif);
    ide_pci_enablebit enablebits[2];
    u8 bootable;
    u32 extra;
};
// The chip routine meaning "has its own driver, leave it alone".
#define IDE_IGNORE_CHIP (reinterpret_cast<void (*)(ide_hwif*)>(~0ul))

// PIO timing of one mode, in nanoseconds.
struct ide_pio_timing {
    int setup_time;
    int active_time;
    int cycle_time;
};

// What ide_get_best_pio_mode chose.
struct ide_pio_data {
    u8 pio_mode;
    u8 use_iordy;
    u8 overridden;
    u8 blacklisted;
    u32 cycle_time;
};
static_assert(sizeof(ide_pio_data) == 8);

extern "C" {
extern const ide_pci_chipset ide_pci_chipsets[];
extern const int ide_pci_chipset_rows;
extern const ide_pio_timing ide_pio_timings[6];
extern int cmd640_vlb;

void ide_scan_pcibus();
void ide_setup_pci_device(pci_dev* dev, const ide_pci_chipset* d);
ide_hwif* ide_match_hwif(unsigned long io_base, u8 bootable, const char* name);
int ide_setup_pci_baseregs(pci_dev* dev, const char* name);
unsigned ide_special_settings(pci_dev* dev, const char* name);
unsigned long ide_get_or_set_dma_base(ide_hwif* hwif, int extra, const char* name);
void ide_setup_dma(ide_hwif* hwif, unsigned long dma_base, unsigned num_ports);
int ide_dmaproc(int func, ide_drive* drive);
int ide_dma_intr(ide_drive* drive);
int ide_build_dmatable(ide_drive* drive);
int check_drive_lists(ide_drive* drive, int good_bad);
int config_drive_for_dma(ide_drive* drive);
int ide_release_dma(ide_hwif* hwif);
int ide_probe_for_cmd640x();
void ide_init_rz1000(ide_hwif* hwif);
u8 ide_get_best_pio_mode(ide_drive* drive, u8 mode_wanted, u8 max_mode, ide_pio_data* d);
int ide_scan_pio_blacklist(const char* model);
int ide_system_bus_speed();

// The /proc/ide tree.
struct ide_proc_entry {
    const char* name;
    mode_t mode;
    int (*read_proc)(char* page, char** start, off_t off, int count, int* eof, void* data);
    int (*write_proc)(file* f, const char* buffer, unsigned long count, void* data);
};
void proc_ide_create();
void proc_ide_destroy();
void ide_add_proc_entries(proc_entry* dir, const ide_proc_entry* p, void* data);
void ide_remove_proc_entries(proc_entry* dir, const ide_proc_entry* p);
int proc_ide_read_geometry(char* page, char** start, off_t off, int count, int* eof, void* data);
int proc_ide_read_capacity(char* page, char** start, off_t off, int count, int* eof, void* data);
extern const ide_proc_entry generic_subdriver_entries[];
extern const ide_proc_entry idedisk_proc[];
}

// The boot-option handler (hdX=, ideN=, idebus=).
void ide_setup(char* s);

// Chooses the drive the request loop serves next, or null; may stall a
// drive (nice1 courtesy). Caller holds io_request_lock.
ide_drive* choose_drive(ide_group* group);
