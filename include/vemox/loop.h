// The loop device: block major 7, sixteen devices each of which can be bound
// to a regular file or to another block device, so that a file-system image
// kept in a file can be mounted. Each block passes through a transfer
// routine: a plain copy, a byte-wise XOR with a key, or one a module
// registers.
//
// Locking: the build is uniprocessor; interrupts off guard the request queue
// and the list of reads waiting for their second pass. lo_sem serialises the
// requests of one device against each other and against rebinding.
#pragma once
#include <vemox/types.h>
#include <asm/semaphore.h>

struct dentry;
struct file;
struct inode;

constexpr int LOOP_MAJOR = 7;
constexpr int MAX_LOOP = 16;
constexpr int MAX_LO_CRYPT = 20;
constexpr int LO_NAME_SIZE = 64;
constexpr int LO_KEY_SIZE = 32;

// lo_flags
constexpr int LO_FLAGS_DO_BMAP = 1;    // a regular file: map through its block map
constexpr int LO_FLAGS_READ_ONLY = 2;

// Built-in transfer types.
constexpr int LO_CRYPT_NONE = 0;
constexpr int LO_CRYPT_XOR = 1;

// Ioctls of the loop device.
constexpr unsigned LOOP_SET_FD = 0x4C00;
constexpr unsigned LOOP_CLR_FD = 0x4C01;
constexpr unsigned LOOP_SET_STATUS = 0x4C02;
constexpr unsigned LOOP_GET_STATUS = 0x4C03;
constexpr unsigned LOOP_CHANGE_FD = 0x4C04;
constexpr unsigned LOOP_BLKGETSIZE = 0x1260;

struct loop_status;

struct loop_device {
    int lo_number;              // the minor
    dentry* lo_dentry;          // non-null while bound
    int lo_refcnt;              // opens
    kdev_t lo_device;           // where backing buffers are looked up
    int lo_offset;              // bytes into the backing object
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    // Null until a status is set after binding; requests fail meanwhile.
    int (*transfer)(loop_device* lo, int cmd, char* raw, char* loop, int size, int real_block);
    char lo_name[LO_NAME_SIZE];
    char lo_encrypt_key[LO_KEY_SIZE];
    u32 lo_init[2];
    uid_t lo_key_owner;
    int (*ioctl)(loop_device* lo, int cmd, unsigned long arg);
    file* lo_backing_file;      // regular file only: missing blocks are written through it
    semaphore lo_sem;
};

// The status record user space reads and sets, little-endian.
struct loop_status {
    int lo_number;
    u16 lo_device;
    u16 pad1;
    u32 lo_inode;
    u16 lo_rdevice;
    u16 pad2;
    int lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[LO_NAME_SIZE];
    unsigned char lo_encrypt_key[LO_KEY_SIZE];
    u32 lo_init[2];
    char reserved[4];
};
static_assert(sizeof(loop_status) == 140);
static_assert(__builtin_offsetof(loop_status, lo_device) == 4);
static_assert(__builtin_offsetof(loop_status, lo_inode) == 8);
static_assert(__builtin_offsetof(loop_status, lo_rdevice) == 12);
static_assert(__builtin_offsetof(loop_status, lo_offset) == 16);
static_assert(__builtin_offsetof(loop_status, lo_flags) == 28);
static_assert(__builtin_offsetof(loop_status, lo_name) == 32);
static_assert(__builtin_offsetof(loop_status, lo_encrypt_key) == 96);
static_assert(__builtin_offsetof(loop_status, lo_init) == 128);
static_assert(__builtin_offsetof(loop_status, reserved) == 136);

// A transfer type. transfer moves size bytes: a read (cmd 0) from the
// backing buffer raw into the request buffer loop, a write (cmd 1) the other
// way; 0 is success. lock is called after a successful init and at every
// open, unlock after a release and at every close, so a module can count
// its users.
struct loop_transfer {
    int number;
    int (*transfer)(loop_device* lo, int cmd, char* raw, char* loop, int size, int real_block);
    int (*init)(loop_device* lo, loop_status* info);
    int (*release)(loop_device* lo);
    int (*ioctl)(loop_device* lo, int cmd, unsigned long arg);
    void (*lock)(loop_device* lo);
    void (*unlock)(loop_device* lo);
};
static_assert(sizeof(loop_transfer) == 7 * sizeof(void*));

// Where a request's first byte lies in the backing object.
struct loop_position {
    int block;   // backing block, in blksize units
    int offset;  // bytes into it, below blksize
};

extern "C" {
extern loop_transfer* xfer_funcs[MAX_LO_CRYPT];
extern loop_device loop_dev[MAX_LOOP];
int loop_register_transfer(loop_transfer* funcs);
int loop_unregister_transfer(int number);
int loop_init();
}

// The first backing block and the offset in it of 512-byte sector `sector`
// of a device whose data starts lo_offset bytes into a backing object of
// blksize-byte blocks.
loop_position loop_start_position(unsigned long sector, int blksize, int lo_offset);
// 0 when a status record may be set, else -EINVAL: key size and type are
// taken as unsigned, so that negative ones are refused too, and so is a
// negative data offset.
int loop_status_check(const loop_status* info);
// Sets up and lets go of a device's transfer type (see loop_set_status).
int loop_init_xfer(loop_device* lo, int type, loop_status* info);
int loop_release_xfer(loop_device* lo);
// A device's size in 1024-byte units for a backing object of `bytes` bytes
// (a regular file); never negative.
int loop_file_size(long bytes, int lo_offset);
