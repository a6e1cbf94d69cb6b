// Switching state of the virtual consoles and the services of the
// virtual-terminal control layer the console code calls.
#pragma once
#include <vemox/types.h>

struct tty_struct;
struct file;
struct waitqueue;

// Display modes of a console.
constexpr u8 KD_TEXT = 0, KD_GRAPHICS = 1;
// Switching modes.
constexpr u8 VT_AUTO = 0, VT_PROCESS = 1;

// The switching state of one console, allocated right behind its vc_state.
struct vt_switch_state {
    s32 vc_num;      // set by the open of the console's terminal
    u8 vc_mode;      // KD_TEXT or KD_GRAPHICS
    u8 mode;         // VT_AUTO or VT_PROCESS
    u8 waitv;
    u8 unused;
    s16 relsig;
    s16 acqsig;
    s16 frsig;
    s16 unused2;
    s32 vt_pid;      // controlling process, -1 none
    s32 vt_newvt;    // pending switch, -1 none
    waitqueue* paste_wait;
};
static_assert(sizeof(vt_switch_state) == 28);

extern vt_switch_state* vt_cons[63];

// A font operation (set, get, set default, copy) as the ioctls pass it.
struct console_font_op {
    u32 op;
    u32 flags;
    u32 width;
    u32 height;
    u32 charcount;
    u8* data;
};
static_assert(sizeof(console_font_op) == 24);
constexpr u32 KD_FONT_OP_SET = 0, KD_FONT_OP_GET = 1, KD_FONT_OP_SET_DEFAULT = 2,
              KD_FONT_OP_COPY = 3;
constexpr u32 KD_FONT_FLAG_DONT_RECALC = 1;
constexpr u32 KD_FONT_FLAG_OLD = 0x80000000;

// Display geometry shared with the VGA text console.
extern int video_scan_lines;
extern int video_font_height;

// Sounds the speaker at hz for ticks (0 silences).
extern void (*kd_mksound)(unsigned int hz, unsigned int ticks);
// The ioctls of the console terminals.
int vt_ioctl(tty_struct* tty, file* filp, unsigned int cmd, unsigned long arg);
// Returns the console's switching state to automatic, text mode.
void reset_vc(unsigned int new_console);
// Makes the console the one shown (from the console bottom half).
void change_console(unsigned int new_console);
