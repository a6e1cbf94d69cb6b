// Keyboard handling and the system-request keys.
#include <vemox/panic.h>
#include <vemox/kbd_kern.h>
#include <vemox/console.h>
#include <vemox/interrupt.h>
#include <asm/softirq.h>

int emergency_sync_scheduled;

void do_emergency_sync() { emergency_sync_scheduled = 0; }

// Until the keyboard exists: no keys, no LEDs, no modifiers; the consoles
// keep their keyboard modes in the table all the same.
__attribute__((weak)) kbd_state kbd_table[MAX_NR_CONSOLES];
__attribute__((weak)) void setledstate(kbd_state* kbd, unsigned int led)
{
    if (led > 7) {
        kbd->ledmode = LED_SHOW_FLAGS;
    } else {
        kbd->ledmode = LED_SHOW_IOCTL;
    }
}
__attribute__((weak)) void set_leds() {}
__attribute__((weak)) void compute_shiftstate() {}
__attribute__((weak)) int keyboard_wait_for_keypress(console*) { return 0; }
