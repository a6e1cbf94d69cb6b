// Software RAID: the array and member records, the personality record and
// the driver's exported operations. Personalities are outside modules, so
// the field order of mddev_t, mdk_rdev_t and md_personality is a binary
// interface: the offsets are asserted below and the entry points have C
// linkage.
// Locking: an array's configuration (members, superblock) changes under its
// reconfig_sem, or in the recovery thread; superblock writes are synchronous.
#pragma once
#include <asm/semaphore.h>
#include <uapi/md_p.h>
#include <vemox/fs.h>
#include <vemox/list.h>
#include <vemox/types.h>
#include <vemox/wait.h>

constexpr int MD_MAJOR = 9;
constexpr int MAX_MD_DEVS = 256;
constexpr int MAX_REAL = 12;                  // members a superblock can describe
constexpr int MAX_PERSONALITY = 7;

struct mddev_t;
struct hd_struct;
struct mdk_rdev_t;

struct mdu_param_t {
    int personality;
    int chunk_size;
    int max_fault;                            // not used by md
};
static_assert(sizeof(mdu_param_t) == 12);

struct md_personality {
    const char* name;
    int (*map)(mddev_t* mddev, kdev_t dev, kdev_t* rdev, unsigned long* rsector, unsigned long size);
    int (*make_request)(mddev_t* mddev, int rw, buffer_head* bh);
    void (*end_request)(buffer_head* bh, int uptodate);    // never called by md
    int (*run)(mddev_t* mddev);
    int (*stop)(mddev_t* mddev);
    int (*status)(char* page, mddev_t* mddev);
    int (*ioctl)(::inode* i, file* f, unsigned int cmd, unsigned long arg);  // never called by md
    int max_invalid_dev;                                   // never used by md
    int (*error_handler)(mddev_t* mddev, kdev_t dev);
    int (*diskop)(mddev_t* mddev, mdp_disk_t** descriptor, int state);
    int (*stop_resync)(mddev_t* mddev);
    int (*restart_resync)(mddev_t* mddev);
};
static_assert(__builtin_offsetof(md_personality, run) == 16);
static_assert(__builtin_offsetof(md_personality, error_handler) == 36);
static_assert(sizeof(md_personality) == 52);

struct mddev_t {
    void* private_;                 // the personality's own data
    md_personality* pers;           // null while not running
    int __minor;
    mdp_super_t* sb;                // the array's superblock page
    int nb_dev;                     // bound members
    list_head disks;                // bound members (same_set), newest first
    int sb_dirty;
    mdu_param_t param;
    int ro;
    unsigned long curr_resync;      // 0: no resynchronisation running
    unsigned long resync_mark;      // jiffies when it started
    char* name;                     // not used by md
    int recovery_running;
    semaphore reconfig_sem;
    semaphore recovery_sem;
    semaphore resync_sem;
    list_head all_mddevs;
};
static_assert(__builtin_offsetof(mddev_t, sb) == 12);
static_assert(__builtin_offsetof(mddev_t, disks) == 20);
static_assert(__builtin_offsetof(mddev_t, param) == 32);
static_assert(__builtin_offsetof(mddev_t, curr_resync) == 48);
static_assert(__builtin_offsetof(mddev_t, recovery_running) == 60);
static_assert(__builtin_offsetof(mddev_t, reconfig_sem) == 64);
static_assert(__builtin_offsetof(mddev_t, all_mddevs) == 100);

struct mdk_rdev_t {
    list_head same_set;             // in its array's list; null links: never bound
    list_head all;                  // in all_raid_disks
    list_head pending;              // in pending_raid_disks
    kdev_t dev;
    kdev_t old_dev;                 // device named by its superblock's this_disk
    int size;                       // usable KB, set when the array is sized
    mddev_t* mddev;                 // the array it is bound to
    unsigned long last_events;      // io_events of its major when last looked at
    ::inode* inode;                 // holds the device open
    file filp;
    mdp_super_t* sb;                // its superblock page
    int sb_offset;                  // KB
    int faulty;
    int desc_nr;                    // -1: unknown
};
static_assert(__builtin_offsetof(mdk_rdev_t, dev) == 24);
static_assert(__builtin_offsetof(mdk_rdev_t, old_dev) == 26);
static_assert(__builtin_offsetof(mdk_rdev_t, mddev) == 32);
static_assert(__builtin_offsetof(mdk_rdev_t, filp) == 44);
static_assert(__builtin_offsetof(mdk_rdev_t, sb) == 44 + sizeof(file));

static inline int mdidx(const mddev_t* mddev) { return mddev->__minor; }

// A thread of the driver or of a personality: run is called with data each
// time it is woken; clearing run makes it end.
struct md_thread_info {
    void (*run)(void* data);
    void* data;
    waitqueue* wqueue;
    unsigned long flags;            // bit THREAD_WAKEUP: a wake-up is pending
    semaphore* sem;                 // start-up and shut-down hand-shakes
    task_struct* tsk;
    const char* name;
};
constexpr int THREAD_WAKEUP = 0;
static_assert(__builtin_offsetof(md_thread_info, flags) == 12);
static_assert(sizeof(md_thread_info) == 28);

// The array of each minor; the data word is always 0.
struct dev_mapping_t {
    mddev_t* mddev;
    void* data;
};

// Personality numbers.
constexpr int LINEAR = 1;
constexpr int RAID0 = 2;
constexpr int RAID1 = 3;
constexpr int RAID5 = 4;
constexpr int TRANSLUCENT = 5;
constexpr int HSM = 6;

// Descriptor operations asked of a personality.
constexpr int DISKOP_SPARE_INACTIVE = 0;
constexpr int DISKOP_SPARE_WRITE = 1;
constexpr int DISKOP_SPARE_ACTIVE = 2;
constexpr int DISKOP_HOT_REMOVE_DISK = 3;
constexpr int DISKOP_HOT_ADD_DISK = 4;

static inline int level_to_pers(int level)
{
    switch (level) {
    case -3: return HSM;
    case -2: return TRANSLUCENT;
    case -1: return LINEAR;
    case 0: return RAID0;
    case 1: return RAID1;
    case 4:
    case 5: return RAID5;
    }
    return 0;
}

// Walks an array's members; the next one is taken before the body runs, so
// the body may unbind the current one.
#define ITERATE_RDEV(mddev, rdev, tmp)                                                            \
    for (list_head* tmp = (mddev)->disks.next;                                                    \
         tmp != &(mddev)->disks &&                                                                \
         ((rdev) = (mdk_rdev_t*)((char*)tmp - __builtin_offsetof(mdk_rdev_t, same_set)),         \
          tmp = tmp->next, true);)

extern "C" {
// Superblocks.
int calc_dev_sboffset(kdev_t dev, mddev_t* mddev, int persistent);
int calc_dev_size(kdev_t dev, mddev_t* mddev, int persistent);
unsigned int calc_sb_csum(mdp_super_t* sb);
int read_disk_sb(mdk_rdev_t* rdev);
int check_disk_sb(mdk_rdev_t* rdev);
int write_disk_sb(mdk_rdev_t* rdev);
int md_update_sb(mddev_t* mddev);
int sync_sbs(mddev_t* mddev);
void set_this_disk(mddev_t* mddev, mdk_rdev_t* rdev);
int sb_equal(mdp_super_t* sb1, mdp_super_t* sb2);
int uuid_equal(mdk_rdev_t* rdev1, mdk_rdev_t* rdev2);
void print_sb(mdp_super_t* sb);
void print_desc(mdp_disk_t* desc);

// Members and arrays.
extern list_head all_raid_disks;
extern list_head pending_raid_disks;
int md_import_device(kdev_t newdev, int on_disk);
void bind_rdev_to_array(mdk_rdev_t* rdev, mddev_t* mddev);
void unbind_rdev_from_array(mdk_rdev_t* rdev);
void export_rdev(mdk_rdev_t* rdev);
void kick_rdev_from_array(mdk_rdev_t* rdev);
void mark_rdev_faulty(mdk_rdev_t* rdev);
mdk_rdev_t* find_rdev_nr(mddev_t* mddev, int nr);
mdk_rdev_t* find_rdev_all(kdev_t dev);   // any imported member
int md_check_ordering(mddev_t* mddev);
int analyze_sbs(mddev_t* mddev);

// The driver's own reports and names.
void md_bug(const char* file, int line);
void md_print_devices();
const char* partition_name(kdev_t dev);

// Start-up, from the block layer's.
int md_init();

// Arrays.
extern dev_mapping_t mddev_map[MAX_MD_DEVS];
extern int md_size[MAX_MD_DEVS];
extern int md_maxreadahead[MAX_MD_DEVS];
extern hd_struct md_hd_struct[MAX_MD_DEVS];
extern list_head all_mddevs;
extern md_personality* pers[MAX_PERSONALITY];
mddev_t* kdev_to_mddev(kdev_t dev);
mddev_t* alloc_mddev(kdev_t dev);
void free_mddev(mddev_t* mddev);
void export_array(mddev_t* mddev);
void remove_descriptor(mdp_super_t* sb, mdp_disk_t* d);
int device_size_calculation(mddev_t* mddev);
int do_md_run(mddev_t* mddev);
int do_md_stop(mddev_t* mddev, int ro);
int restart_array(mddev_t* mddev);
void autorun_devices();
int autostart_array(kdev_t startdev);
int register_md_personality(int pnum, md_personality* p);
int unregister_md_personality(int pnum);
int md_error(kdev_t mddev, kdev_t rdev);
int md_map(kdev_t dev, kdev_t* rdev, unsigned long* rsector, unsigned long size);
int md_make_request(buffer_head* bh, int rw);

// Threads, resynchronisation and spare recovery.
extern md_thread_info* md_recovery_thread;
extern int sysctl_speed_limit;
md_thread_info* md_register_thread(void (*run)(void* data), void* data, const char* name);
void md_unregister_thread(md_thread_info* thread);
void md_wakeup_thread(md_thread_info* thread);
void md_interrupt_thread(md_thread_info* thread);
void md_recover_arrays();
int md_do_sync(mddev_t* mddev, mdp_disk_t* spare);
void md_do_recovery(void* data);

// The control interface.
int md_ioctl(::inode* i, file* f, unsigned int cmd, unsigned long arg);
void md_register_sysctl();
void md_unregister_sysctl();

// Parity.
extern void (*xor_block)(unsigned int count, buffer_head** bh_ptr);
void calibrate_xor_block();
}

#define MD_BUG() md_bug(__FILE__, __LINE__)

// A member whose superblock can be worked on: not faulty, and with its
// superblock read. A working member without one is a bug, reported as
// MD_BUG at the caller's place.
static inline bool md_rdev_has_sb(const mdk_rdev_t* rdev, const char* file = __builtin_FILE(),
                                  int line = __builtin_LINE())
{
    if (rdev->faulty)
        return false;
    if (!rdev->sb) {
        md_bug(file, line);
        return false;
    }
    return true;
}
