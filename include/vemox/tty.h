// Terminals: the open-terminal record, the driver and line-discipline
// records, and the terminal core's interface to drivers and disciplines.
//
// Locking: the input ring indices under tty->read_lock with local
// interrupts off; flip-half swaps, settings changes and driver register
// access with interrupts globally disabled; one reader (atomic_read) and one
// writer (atomic_write) per terminal; tty_sem serialises creation.
// The whole tty_struct image is copied to user space, so its layout is fixed.
#pragma once
#include <vemox/types.h>
#include <vemox/wait.h>
#include <vemox/tqueue.h>
#include <asm/semaphore.h>
#include <asm/spinlock.h>
#include <uapi/termios.h>

struct tty_struct;
struct task_struct;
struct file;
struct file_operations;
struct inode;
struct fasync_struct;
struct poll_table_struct;

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_LDISC_MAGIC = 0x5403;

// One terminal driver (static in the driver).
struct tty_driver {
    int magic;  // 0x5402
    const char* driver_name;
    const char* name;
    int name_base;
    s16 major;
    s16 minor_start;
    s16 num;
    s16 type;
    s16 subtype;
    termios init_termios;  // the settings record new minors start from
    int flags;
    int* refcount;
    void* proc_entry;
    tty_driver* other;
    tty_struct** table;
    termios** termios_table;
    termios** termios_locked;
    void* driver_state;

    int (*open)(tty_struct* tty, file* filp);
    void (*close)(tty_struct* tty, file* filp);
    int (*write)(tty_struct* tty, int from_user, const unsigned char* buf, int count);
    void (*put_char)(tty_struct* tty, unsigned char ch);
    void (*flush_chars)(tty_struct* tty);
    int (*write_room)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    int (*ioctl)(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, termios* old);
    void (*throttle)(tty_struct* tty);
    void (*unthrottle)(tty_struct* tty);
    void (*stop)(tty_struct* tty);
    void (*start)(tty_struct* tty);
    void (*hangup)(tty_struct* tty);
    void (*break_ctl)(tty_struct* tty, int state);
    void (*flush_buffer)(tty_struct* tty);
    void (*set_ldisc)(tty_struct* tty);
    void (*wait_until_sent)(tty_struct* tty, int timeout);
    void (*send_xchar)(tty_struct* tty, char ch);
    int (*read_proc)(char* page, char** start, off_t off, int count, int* eof, void* data);
    int (*write_proc)(file* filp, const char* buffer, unsigned long count, void* data);

    tty_driver* next;
    tty_driver* prev;
};
static_assert(__builtin_offsetof(tty_driver, init_termios) == 28);
static_assert(__builtin_offsetof(tty_driver, open) == 96);
static_assert(__builtin_offsetof(tty_driver, write) == 104);
static_assert(sizeof(tty_driver) == 188);

// Driver types and subtypes.
constexpr s16 TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2,
              TTY_DRIVER_TYPE_SERIAL = 3, TTY_DRIVER_TYPE_PTY = 4;
constexpr s16 SYSTEM_TYPE_TTY = 1, SYSTEM_TYPE_CONSOLE = 2, SYSTEM_TYPE_SYSCONS = 3,
              SYSTEM_TYPE_SYSPTMX = 4;
constexpr s16 SERIAL_TYPE_NORMAL = 1, SERIAL_TYPE_CALLOUT = 2;
constexpr s16 PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;
// Driver flags.
constexpr int TTY_DRIVER_INSTALLED = 1, TTY_DRIVER_RESET_TERMIOS = 2,
              TTY_DRIVER_REAL_RAW = 4;

// One line discipline.
struct tty_ldisc {
    int magic;  // 0x5403
    const char* name;
    int num;
    int flags;  // bit 0: defined
    int (*open)(tty_struct* tty);
    void (*close)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    int (*read)(tty_struct* tty, file* filp, unsigned char* buf, unsigned int nr);
    int (*write)(tty_struct* tty, file* filp, const unsigned char* buf, unsigned int nr);
    int (*ioctl)(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, termios* old);
    unsigned int (*poll)(tty_struct* tty, file* filp, poll_table_struct* wait);
    void (*receive_buf)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
    int (*receive_room)(tty_struct* tty);
    void (*write_wakeup)(tty_struct* tty);
};
static_assert(sizeof(tty_ldisc) == 64);
constexpr int LDISC_FLAG_DEFINED = 1;

constexpr int TTY_FLIPBUF_SIZE = 512;
constexpr int N_TTY_BUF_SIZE = 4096;

// Per-character flags of the flip buffer.
constexpr char TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

// Bits of tty_struct::flags.
constexpr int TTY_THROTTLED = 0, TTY_IO_ERROR = 1, TTY_OTHER_CLOSED = 2, TTY_EXCLUSIVE = 3,
              TTY_DO_WRITE_WAKEUP = 5, TTY_PUSH = 6, TTY_CLOSING = 7, TTY_DONT_FLIP = 8,
              TTY_HW_COOK_OUT = 14, TTY_HW_COOK_IN = 15, TTY_PTY_LOCK = 16,
              TTY_NO_WRITE_SPLIT = 17;
// Bits of tty_struct::state.
constexpr int TTY_STATE_STOPPED = 0, TTY_STATE_HW_STOPPED = 1, TTY_STATE_FLOW_STOPPED = 2,
              TTY_STATE_PACKET = 3, TTY_STATE_LOW_LATENCY = 4, TTY_STATE_WARNED = 5;
// Bits of tty_struct::disc_state.
constexpr int N_LNEXT = 0, N_ERASING = 1, N_RAW = 2, N_REAL_RAW = 3, N_ICANON = 4,
              N_CLOSING = 5;

// One open terminal: one zeroed page per terminal.
struct tty_struct {
    int magic;  // 0x5401
    tty_driver driver;
    tty_ldisc ldisc;
    struct termios* termios;
    struct termios* termios_locked;
    int pgrp;
    int session;
    kdev_t device;
    u16 unused_device;
    u32 flags;
    int count;
    struct winsize winsize;
    u8 state;
    u8 ctrl_status;
    u16 unused_ctrl;
    tty_struct* link;
    fasync_struct* fasync;
    tqueue_entry flip_task;
    semaphore pty_sem;
    unsigned char* char_buf_ptr;
    char* flag_buf_ptr;
    int flip_count;
    int buf_num;
    unsigned char char_buf[2 * TTY_FLIPBUF_SIZE];
    char flag_buf[2 * TTY_FLIPBUF_SIZE];
    unsigned char spare[4];
    u32 reserved;
    int alt_speed;
    waitqueue* write_wait;
    waitqueue* read_wait;
    waitqueue* poll_wait;
    tqueue_entry hangup_task;
    void* disc_data;
    void* driver_data;
    // The state of the standard line discipline.
    unsigned int column;
    u8 disc_state;
    u8 unused_disc;
    u16 minimum_to_wake;
    unsigned long overrun_time;
    int num_overrun;
    u32 process_char_map[256 / 32];
    unsigned char* read_buf;
    int read_head;
    int read_tail;
    int read_cnt;
    u32 read_flags[N_TTY_BUF_SIZE / 32];
    int canon_data;
    int canon_head;
    unsigned int canon_column;
    semaphore atomic_read;
    semaphore atomic_write;
    spinlock_t read_lock;
};
static_assert(__builtin_offsetof(tty_struct, ldisc) == 192);
static_assert(__builtin_offsetof(tty_struct, termios) == 256);
static_assert(__builtin_offsetof(tty_struct, pgrp) == 264);
static_assert(__builtin_offsetof(tty_struct, device) == 272);
static_assert(__builtin_offsetof(tty_struct, flags) == 276);
static_assert(__builtin_offsetof(tty_struct, winsize) == 284);
static_assert(__builtin_offsetof(tty_struct, state) == 292);
static_assert(__builtin_offsetof(tty_struct, link) == 296);
static_assert(__builtin_offsetof(tty_struct, flip_task) == 304);
static_assert(__builtin_offsetof(tty_struct, pty_sem) == 320);
static_assert(__builtin_offsetof(tty_struct, char_buf) == 348);
static_assert(__builtin_offsetof(tty_struct, flag_buf) == 1372);
static_assert(__builtin_offsetof(tty_struct, alt_speed) == 2404);
static_assert(__builtin_offsetof(tty_struct, write_wait) == 2408);
static_assert(__builtin_offsetof(tty_struct, hangup_task) == 2420);
static_assert(__builtin_offsetof(tty_struct, driver_data) == 2440);
static_assert(__builtin_offsetof(tty_struct, column) == 2444);
static_assert(__builtin_offsetof(tty_struct, disc_state) == 2448);
static_assert(__builtin_offsetof(tty_struct, minimum_to_wake) == 2450);
static_assert(__builtin_offsetof(tty_struct, process_char_map) == 2460);
static_assert(__builtin_offsetof(tty_struct, read_buf) == 2492);
static_assert(__builtin_offsetof(tty_struct, read_flags) == 2508);
static_assert(__builtin_offsetof(tty_struct, canon_data) == 3020);
static_assert(__builtin_offsetof(tty_struct, atomic_read) == 3032);
static_assert(__builtin_offsetof(tty_struct, atomic_write) == 3044);
static_assert(__builtin_offsetof(tty_struct, read_lock) == 3056);
static_assert(sizeof(tty_struct) == 3060);

// Wakes the interruptible sleepers of two queues, with one fence for both
// (see wake_up_interruptible_sleepers).
static inline void tty_wake_up_interruptible2(waitqueue** q1, waitqueue** q2)
{
    wake_fence();
    if (waitqueue_active(q1))
        wake_up_interruptible(q1);
    if (waitqueue_active(q2))
        wake_up_interruptible(q2);
}

// Bit helpers over the record's bit fields. Changes of flags that interrupt
// level also changes use locked instructions.
static inline bool tty_test(const u32& word, int bit) { return (word >> bit) & 1; }
static inline bool tty_test_and_set(u32& word, int bit)
{
#ifdef VEMOX_HOST_TEST
    bool was = (word >> bit) & 1;
    word |= 1u << bit;
    return was;
#else
    unsigned char was;
    asm volatile("lock; btsl %2,%1; setc %0" : "=q"(was), "+m"(word) : "Ir"(bit) : "memory", "cc");
    return was;
#endif
}
static inline bool tty_test_and_clear(u32& word, int bit)
{
#ifdef VEMOX_HOST_TEST
    bool was = (word >> bit) & 1;
    word &= ~(1u << bit);
    return was;
#else
    unsigned char was;
    asm volatile("lock; btrl %2,%1; setc %0" : "=q"(was), "+m"(word) : "Ir"(bit) : "memory", "cc");
    return was;
#endif
}
static inline void tty_set(u32& word, int bit) { (void)tty_test_and_set(word, bit); }
static inline void tty_clear(u32& word, int bit) { (void)tty_test_and_clear(word, bit); }
static inline bool tty_state(const tty_struct* t, int bit) { return (t->state >> bit) & 1; }
static inline void tty_state_set(tty_struct* t, int bit, bool on)
{
    if (on)
        t->state = u8(t->state | (1u << bit));
    else
        t->state = u8(t->state & ~(1u << bit));
}
static inline bool disc(const tty_struct* t, int bit) { return (t->disc_state >> bit) & 1; }
static inline void disc_set(tty_struct* t, int bit, bool on)
{
    if (on)
        t->disc_state = u8(t->disc_state | (1u << bit));
    else
        t->disc_state = u8(t->disc_state & ~(1u << bit));
}

// Settings shorthands.
static inline u32 I_FLAG(const tty_struct* t, u32 f) { return t->termios->c_iflag & f; }
static inline u32 O_FLAG(const tty_struct* t, u32 f) { return t->termios->c_oflag & f; }
static inline u32 C_FLAG(const tty_struct* t, u32 f) { return t->termios->c_cflag & f; }
static inline u32 L_FLAG(const tty_struct* t, u32 f) { return t->termios->c_lflag & f; }
static inline unsigned char CC(const tty_struct* t, int i) { return t->termios->c_cc[i]; }

extern "C" {
extern termios tty_std_termios;
extern tty_ldisc ldiscs[NR_LDISCS];
extern tty_ldisc tty_ldisc_N_TTY;
extern tty_driver* tty_drivers;
extern tty_struct* redirect;
extern const int baud_table[];
extern const int n_baud_table;
}

// /dev/tty0 and /dev/console: writes on their files follow a console
// diversion (TIOCCONS), which TIOCCONS on them ends.
constexpr bool is_console_device(kdev_t dev) { return dev == MKDEV(4, 0) || dev == MKDEV(5, 1); }

// Terminal core (tty_io.cpp).
int tty_register_driver(tty_driver* driver);
int tty_unregister_driver(tty_driver* driver);
int tty_register_ldisc(int disc, tty_ldisc* new_ldisc);
tty_driver* get_tty_driver(kdev_t device);
char* tty_name(tty_struct* tty, char* buf);
// Says which record is bad; the check below calls it only then.
int tty_paranoia_report(tty_struct* tty, kdev_t device, const char* routine);
// 1 (and a warning) for a missing record or one with a bad magic word.
static inline int tty_paranoia_check(tty_struct* tty, kdev_t device, const char* routine)
{
    if (tty && tty->magic == TTY_MAGIC)
        return 0;
    return tty_paranoia_report(tty, device, routine);
}
int tty_check_change(tty_struct* tty);
void stop_tty(tty_struct* tty);
void start_tty(tty_struct* tty);
void tty_hangup(tty_struct* tty);
void tty_vhangup(tty_struct* tty);
int tty_hung_up_p(file* filp);
// What a hung-up terminal's files are switched to.
extern file_operations hung_up_tty_fops;
void do_SAK(tty_struct* tty);
void tty_flip_buffer_push(tty_struct* tty);
void flush_to_ldisc(void* private_);
int tty_get_baud_rate(tty_struct* tty);
void tty_default_put_char(tty_struct* tty, unsigned char ch);
void initialize_tty_struct(tty_struct* tty);
int tty_set_ldisc(tty_struct* tty, int ldisc);
int tty_ioctl(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg);
void tty_write_message(tty_struct* tty, const char* msg);
// Waits for a key on the first registered message console (the boot's
// prompts for a floppy).
void wait_for_keypress();
int tty_init();

// Line discipline services (n_tty.cpp) used by the core and the settings code.
int is_ignored(int sig);
int n_tty_receive_room(tty_struct* tty);
// n_tty_receive_room's answer, for callers that know the discipline.
static inline int n_tty_room(const tty_struct* tty)
{
    // A canonical terminal without a complete line takes everything, so
    // that erase and kill characters still arrive when the ring is full.
    if (L_FLAG(tty, ICANON) && !tty->canon_data)
        return N_TTY_BUF_SIZE;
    int left = N_TTY_BUF_SIZE - tty->read_cnt - 1;
    return left > 0 ? left : 0;
}

// Settings (tty_ioctl.cpp).
void tty_wait_until_sent(tty_struct* tty, long timeout);
int n_tty_ioctl(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg);
void change_termios(tty_struct* tty, termios* new_termios);

// Pseudo-terminals (pty.cpp): BSD pairs on fixed numbers, Unix98 pairs
// handed out through /dev/ptmx.
constexpr int PTY_MASTER_MAJOR = 2, PTY_SLAVE_MAJOR = 3;
constexpr int UNIX98_PTY_MASTER_MAJOR = 128, UNIX98_PTY_SLAVE_MAJOR = 136;
extern tty_driver pty_driver, pty_slave_driver, ptm_driver, pts_driver;
int pty_init();

// Serial driver and console (serial.cpp, serial_console.cpp).
int rs_init();
unsigned long serial_console_init(unsigned long kmem_start);

// Services the terminal code takes from the file, process and signal layers.
extern "C" int kill_pg(int pgrp, int sig, int priv);
int send_sig(unsigned long sig, task_struct* p, int priv);
int session_of_pgrp(int pgrp);
void disassociate_ctty(int on_exit);
int is_orphaned_pgrp(int pgrp);
// The device of the node the file was opened on: /dev/tty, /dev/tty0 and
// /dev/console lead to another terminal's own record.
kdev_t tty_file_device(file* filp);
int tty_file_nonblocking(file* filp);
void tty_file_set_nonblocking(file* filp, int on);
void kill_fasync(fasync_struct* fa, int sig);
int tty_is_current_ctty(tty_struct* tty);
int tty_current_is_superuser();

// The character-device side: registering a terminal major with the file
// operations of terminal device files (stand-in until the registry exists).
int tty_register_major(unsigned major, const char* name);
int tty_unregister_major(unsigned major, const char* name);
// Switches the terminal's open files to the hung-up operations (console
// files excepted): the number switched; the last console file in *cons_filp.
int tty_hangup_files(tty_struct* tty, file** cons_filp);
bool tty_driver_serves(kdev_t device);
// Whether the task holds an open terminal file of this terminal (the
// secure attention key kills such holders too).
bool tty_task_has_open(task_struct* p, tty_struct* tty);
// The devices of the console for /dev/console, or 0 without one.
kdev_t tty_console_device();

// Interrupts globally disabled for the scope (settings, flip-half swaps,
// serial register sequences): the global interrupt lock on a multiprocessor.
#include <asm/hardirq.h>
struct [[nodiscard]] global_irq_guard {
    unsigned long flags;
    global_irq_guard()
    {
        flags = __global_save_flags();
        __global_cli();
    }
    ~global_irq_guard() { __global_restore_flags(flags); }
    global_irq_guard(const global_irq_guard&) = delete;
    global_irq_guard& operator=(const global_irq_guard&) = delete;
};

// The current task, as the terminal code asks about it.
int tty_signal_blocked_or_ignored(int sig);
void tty_set_current_interruptible();
void tty_set_current_running();
