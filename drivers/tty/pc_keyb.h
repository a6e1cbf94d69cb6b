// The keyboard controller's ports, commands and replies, shared by the
// keyboard part and the PS/2 mouse part of its driver.
#pragma once
#include <vemox/types.h>
#include <asm/io.h>
#include <asm/spinlock.h>

constexpr u16 KBD_STATUS_REG = 0x64, KBD_CNTL_REG = 0x64, KBD_DATA_REG = 0x60;

// Status bits.
constexpr u8 KBD_STAT_OBF = 0x01, KBD_STAT_IBF = 0x02, KBD_STAT_MOUSE_OBF = 0x20,
             KBD_STAT_GTO = 0x40, KBD_STAT_PERR = 0x80;
// Controller commands.
constexpr u8 KBD_CCMD_READ_MODE = 0x20, KBD_CCMD_WRITE_MODE = 0x60,
             KBD_CCMD_MOUSE_DISABLE = 0xA7, KBD_CCMD_MOUSE_ENABLE = 0xA8,
             KBD_CCMD_SELF_TEST = 0xAA, KBD_CCMD_KBD_TEST = 0xAB, KBD_CCMD_KBD_ENABLE = 0xAE,
             KBD_CCMD_WRITE_AUX_OBUF = 0xD3, KBD_CCMD_WRITE_MOUSE = 0xD4;
// Keyboard commands and replies.
constexpr u8 KBD_CMD_SET_LEDS = 0xED, KBD_CMD_SET_RATE = 0xF3, KBD_CMD_ENABLE = 0xF4,
             KBD_CMD_DISABLE = 0xF5, KBD_CMD_RESET = 0xFF;
constexpr u8 KBD_REPLY_POR = 0xAA, KBD_REPLY_ACK = 0xFA, KBD_REPLY_RESEND = 0xFE;
// Mode byte bits.
constexpr u8 KBD_MODE_KBD_INT = 0x01, KBD_MODE_MOUSE_INT = 0x02, KBD_MODE_SYS = 0x04,
             KBD_MODE_DISABLE_MOUSE = 0x20, KBD_MODE_KCC = 0x40;
constexpr u8 AUX_INTS_OFF = KBD_MODE_KCC | KBD_MODE_DISABLE_MOUSE | KBD_MODE_SYS | KBD_MODE_KBD_INT;
constexpr u8 AUX_INTS_ON = KBD_MODE_KCC | KBD_MODE_SYS | KBD_MODE_MOUSE_INT | KBD_MODE_KBD_INT;
static_assert(AUX_INTS_OFF == 0x65 && AUX_INTS_ON == 0x47);
// Mouse command and replies.
constexpr u8 AUX_ENABLE_DEV = 0xF4, AUX_ACK = 0xFA, AUX_RECONNECT = 0xAA;

// First scan code that goes through the high-key table.
constexpr unsigned SC_LIM = 89;

static inline u8 kbd_read_status() { return inb(KBD_STATUS_REG); }
static inline u8 kbd_read_input() { return inb(KBD_DATA_REG); }
static inline void kbd_write_command(u8 v) { outb(v, KBD_CNTL_REG); }
static inline void kbd_write_output(u8 v) { outb(v, KBD_DATA_REG); }

// Serialises every access to the controller, with interrupts off.
extern spinlock_t kbd_controller_lock;
struct register_frame;
// The interrupt of the keyboard and, while the mouse is open, of the mouse.
void keyboard_interrupt(int irq, void* dev_id, register_frame* regs);
// Under the lock: takes in what the controller holds; the last status.
unsigned char handle_kbd_event();
// Under the lock: waits until the controller can take a byte.
void kb_wait();
// Under the lock: a command or data byte once the controller can take it.
void kbd_write_command_w(unsigned char cmd);
void kbd_write_output_w(unsigned char data);

// The mouse (psaux.cpp).
void handle_mouse_event(unsigned char scancode);
int psaux_init();
