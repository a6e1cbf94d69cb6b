// File locks: byte-range record locks owned by a process's open-file
// table, whole-file locks owned by an open file record, and the
// mandatory-lock checks that reads, writes, truncation and mappings make.
//
// Locking key: everything here runs under the big kernel lock. Every sleep
// drops it, so a scan of an inode's list starts again at its head after
// any sleep.
#pragma once
#include <vemox/types.h>
#include <vemox/wait.h>
#include <uapi/fcntl.h>

#ifdef VEMOX_HOST_TEST
// Host unit tests: the host's C library has macros of these names.
#undef F_RDLCK
#undef F_WRLCK
#undef F_UNLCK
#undef LOCK_SH
#undef LOCK_EX
#undef LOCK_NB
#undef LOCK_UN
#undef OFFSET_MAX
#endif

struct file;
struct inode;
struct files_table;

// Lock flags.
constexpr unsigned char FL_POSIX = 1;
constexpr unsigned char FL_FLOCK = 2;
constexpr unsigned char FL_ACCESS = 8;  // a temporary request of the mandatory-lock check

// Lock types (also the l_type of the user's record).
constexpr unsigned char F_RDLCK = 0;
constexpr unsigned char F_WRLCK = 1;
constexpr unsigned char F_UNLCK = 2;

// Lock ranges, and the last byte of a lock that reaches the end of the
// file, whatever its size: 64-bit where files reach past 2 GB.
#if CONFIG_BIGMEM
typedef long long lock_off_t;
constexpr lock_off_t OFFSET_MAX = 0x7FFFFFFFFFFFFFFFll;
#else
typedef long lock_off_t;
constexpr lock_off_t OFFSET_MAX = 0x7FFFFFFF;
#endif

// flock's commands.
constexpr unsigned LOCK_SH = 1;
constexpr unsigned LOCK_EX = 2;
constexpr unsigned LOCK_NB = 4;
constexpr unsigned LOCK_UN = 8;

// A granted lock, or a request while it waits (then on the caller's
// stack). Granted locks sit on their inode's list (whole-file locks first,
// then record locks, those of one owner in ascending order of start) and
// on file_lock_table.
struct file_lock {
    file_lock* fl_next;       // next lock of the same inode
    file_lock* fl_nextlink;   // file_lock_table, newest first
    file_lock* fl_prevlink;
    // The requests blocked on this lock: a ring through the blocker itself,
    // both null when none; a waiter's fields are null when it is on no ring.
    file_lock* fl_nextblock;
    file_lock* fl_prevblock;
    files_table* fl_owner;    // record locks; null for whole-file locks
    unsigned int fl_pid;
    waitqueue* fl_wait;       // the request sleeps here
    file* fl_file;
    unsigned char fl_flags;
    unsigned char fl_type;
    lock_off_t fl_start;
    lock_off_t fl_end;        // OFFSET_MAX: to the end of the file
    void (*fl_notify)(file_lock*);
    unsigned long fl_private[2];  // the owner's words, copied with the lock
};

extern file_lock* file_lock_table;

// Record locks (fcntl F_GETLK, F_SETLK, F_SETLKW); 0 or a negative error.
int fcntl_getlk(unsigned int fd, flock* l);
int fcntl_setlk(unsigned int fd, unsigned int cmd, flock* l);
#if CONFIG_BIGMEM
// The same with the 64-bit record (commands 12 to 14).
int fcntl_getlk64(unsigned int fd, flock64* l);
int fcntl_setlk64(unsigned int fd, unsigned int cmd, flock64* l);
#endif

// Applies a record-lock request to the file's inode: grants, merges and
// splits, or sleeps (wait non-zero) until it can. 0, -11, -35, -37 or
// -512.
int posix_lock_file(file* f, file_lock* request, unsigned int wait);
// The first record lock that conflicts with the request, or null.
file_lock* posix_test_lock(file* f, file_lock* request);
void posix_block_lock(file_lock* blocker, file_lock* waiter);
void posix_unblock_lock(file_lock* waiter);

// At close: the record locks the owner holds on the file's inode, and at
// the file record's last reference its whole-file lock.
void locks_remove_posix(file* f, files_table* owner);
void locks_remove_flock(file* f);

// The mandatory-lock checks (callers test MANDATORY_LOCK first): 0 or -11
// when another owner holds a record lock on the inode; and for a read
// (rw 1) or write (rw 2) of count bytes at offset, 0 once no other
// owner's lock is in the way, or -11, -35, -512.
int locks_mandatory_locked(inode* i);
int locks_mandatory_area(int read_write, inode* i, file* f, s64 offset, size_t count);

// The text of /proc/locks from offset, at most length bytes into buffer.
int get_locks_status(char* buffer, char** start, off_t offset, int length);

extern "C" long sys_flock(unsigned int fd, unsigned int cmd);
