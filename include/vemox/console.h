// Message consoles: drivers register a console record; printk writes every
// message line whose level is low enough to each enabled console. The boot
// option "console=" chooses which consoles are enabled and which one is the
// console device (/dev/console).
#pragma once
#include <vemox/types.h>
#include <asm/spinlock.h>

// Bits of console::flags.
constexpr u16 CON_PRINTBUFFER = 1;  // replay the unread log on registration
constexpr u16 CON_CONSDEV = 2;      // the console device (first in the list)
constexpr u16 CON_ENABLED = 4;

// A message console, supplied and owned by its driver. The list link and
// the flags are guarded by console_lock.
struct console {
    char name[8];
    // Writes text; runs under console_lock with interrupts off, so it may
    // neither sleep nor call printk.
    void (*write)(console* co, const char* s, unsigned count);
    int (*read)(console* co, char* s, unsigned count);
    kdev_t (*device)(console* co);
    int (*wait_key)(console* co);
    void (*unblank)();
    // 0 accepts the console; options may be null.
    int (*setup)(console* co, char* options);
    u16 flags;
    s16 index;  // unit number, -1 until chosen
    u32 cflag;  // line settings chosen by setup (serial consoles)
    console* next;
};
static_assert(__builtin_offsetof(console, write) == 8);
static_assert(__builtin_offsetof(console, flags) == 32);
static_assert(__builtin_offsetof(console, index) == 34);
static_assert(__builtin_offsetof(console, cflag) == 36);
static_assert(sizeof(console) == 44);

// One console selection of the boot line.
struct console_selection {
    char name[8];   // empty: end of the list
    int index;
    char* options;  // into the command line, or null
};
constexpr int MAX_CMDLINECONSOLES = 8;

extern "C" {
// Guards the log, the console list and every console's write; always taken
// with local interrupts off.
extern spinlock_t console_lock;
// Registered consoles, the console device first.
extern console* console_drivers;
// The "console=" selections, and the number of the last one (-1: none;
// set to 0 once a console was taken without a selection).
extern console_selection console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_console;

void register_console(console* co);
// 0, or 1 when the console was not registered.
int unregister_console(console* co);
// Writes text straight to every enabled console, bypassing the log.
void console_print(const char* s);
}

void unblank_console();

struct tty_struct;
// Writes a message through a terminal's driver (from kernel memory), when
// the terminal and its write operation exist.
void tty_write_message(tty_struct* tty, const char* msg);

// Registers the polled serial console "ttyS"; returns the memory cursor
// unchanged.
unsigned long serial_console_init(unsigned long kmem_start);
