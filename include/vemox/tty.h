// The terminal records as far as code outside the terminal core uses them
// so far. The terminal core completes tty_struct behind the fields below
// and gives the settings record its type; the offsets are fixed, since the
// whole record is copied to user space.
#pragma once
#include <vemox/types.h>

struct tty_struct;
struct file;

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
    alignas(4) u8 init_termios[36];  // the settings record new minors start from
    int flags;
    int* refcount;
    void* proc_entry;
    tty_driver* other;
    tty_struct** table;
    void** termios;
    void** termios_locked;
    void* driver_state;

    int (*open)(tty_struct* tty, file* filp);
    void (*close)(tty_struct* tty, file* filp);
    int (*write)(tty_struct* tty, int from_user, const unsigned char* buf, int count);
    void (*put_char)(tty_struct* tty, unsigned char ch);
    void (*flush_chars)(tty_struct* tty);
    int (*write_room)(tty_struct* tty);
    int (*chars_in_buffer)(tty_struct* tty);
    int (*ioctl)(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, void* old);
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

// One open terminal: only its head so far.
struct tty_struct {
    int magic;  // 0x5401
    tty_driver driver;
};
static_assert(__builtin_offsetof(tty_struct, driver) == 4);
