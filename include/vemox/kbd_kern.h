// Keyboard state of the virtual consoles: one record per console, and the
// services the console layer asks of the keyboard (LED refresh, shift
// state, waiting for a key).
#pragma once
#include <vemox/types.h>

constexpr int MAX_NR_CONSOLES = 63;

// Bits of kbd_state::modeflags.
constexpr u8 VC_APPLIC = 0x01;  // application keypad
constexpr u8 VC_CKMODE = 0x02;  // cursor keys send application sequences
constexpr u8 VC_REPEAT = 0x04;  // auto-repeat
constexpr u8 VC_CRLF = 0x08;    // Enter sends CR LF; LF on output also returns
constexpr u8 VC_META = 0x10;    // Alt sends ESC before the character

// LED modes.
constexpr u8 LED_SHOW_FLAGS = 0, LED_SHOW_IOCTL = 1, LED_SHOW_MEM = 2;

// The keyboard state of one console (four bytes).
struct kbd_state {
    u8 lockstate;
    u8 slockstate;
    u8 ledmode : 2;
    u8 ledflagstate : 3;
    u8 default_ledflagstate : 3;
    u8 kbdmode : 2;
    u8 modeflags : 5;
};
static_assert(sizeof(kbd_state) == 4);

extern kbd_state kbd_table[MAX_NR_CONSOLES];

// Shows the value 0..7 on the LEDs instead of the lock flags; a larger value
// returns to the lock flags. The LEDs change from the keyboard bottom half.
void setledstate(kbd_state* kbd, unsigned int led);
// Asks the keyboard bottom half to bring the LEDs up to date.
void set_leds();
// Recounts the modifier keys held down (after a console switch).
void compute_shiftstate();
// The wait-for-key operation of the message console.
int keyboard_wait_for_keypress(struct console* co);
