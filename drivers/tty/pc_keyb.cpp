// The PC keyboard controller: its interrupt, commands to the keyboard with
// acknowledgement, the scan-code to key-code translation and the start-up
// reset. The PS/2 mouse behind it is in psaux.cpp.
#include <vemox/guards.h>
#include <vemox/keyboard.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/spinlock.h>
#include <uapi/errno.h>
#include "pc_keyb.h"

spinlock_t kbd_controller_lock;

namespace {

volatile unsigned char reply_expected, acknowledge, resend;
unsigned char kbd_exists = 1;
int kbd_startup_reset;
int prev_scancode;

// Key codes of scan codes 0x59..0x7F.
unsigned char high_keys[128 - 0x59] = {
    124, 125, 126, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // 0x59-0x68
    0, 0, 0, 0, 122, 0, 123, 0, 0, 0, 89, 120, 0, 0, 90, 91,  // 0x69-0x78
    92, 93, 94, 95, 124, 121, 0,                              // 0x79-0x7F
};
static_assert(sizeof(high_keys) == 39);

// Key codes of the byte after the prefix 0xE0.
struct e0_table {
    unsigned char k[128];
};
constexpr e0_table make_e0_keys()
{
    e0_table t{};
    const unsigned char pairs[][2] = {
        {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x3D, 113},
        {0x3E, 114}, {0x3F, 115}, {0x40, 116}, {0x41, 117}, {0x46, 101}, {0x47, 102},
        {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4C, 124}, {0x4D, 106}, {0x4E, 118},
        {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125},
        {0x5C, 126}, {0x5D, 127}, {0x6F, 112},
    };
    for (const auto& p : pairs)
        t.k[p[0]] = p[1];
    return t;
}
constinit e0_table e0 = make_e0_keys();
unsigned char (&e0_keys)[128] = e0.k;

// Swallows the keyboard's reply to a command in flight.
bool do_acknowledge(unsigned char scancode)
{
    if (!reply_expected)
        return true;
    if (scancode == KBD_REPLY_ACK) {
        acknowledge = 1;
        reply_expected = 0;
        return false;
    }
    if (scancode == KBD_REPLY_RESEND) {
        resend = 1;
        reply_expected = 0;
        return false;
    }
    return true;
}

}  // namespace

// Under kbd_controller_lock: everything the controller holds now.
unsigned char handle_kbd_event()
{
    unsigned char status = kbd_read_status();
    unsigned int work = 10000;
    while (status & KBD_STAT_OBF) {
        unsigned char scancode = kbd_read_input();
        if (status & KBD_STAT_MOUSE_OBF) {
            handle_mouse_event(scancode);
        } else {
            kbd_exists = 1;
            if (do_acknowledge(scancode))
                handle_scancode(scancode, !(scancode & 0x80));
            mark_bh(KEYBOARD_BH);
        }
        status = kbd_read_status();
        if (!work--) {
            printk("<3>pc_keyb: controller jammed (0x%02X).\n", status);
            break;
        }
    }
    return status;
}

void keyboard_interrupt(int, void*, register_frame* regs)
{
    kbd_pt_regs = regs;
    irq_spin_guard g(kbd_controller_lock);
    handle_kbd_event();
}

// Waits for the controller's input buffer to empty, taking in what it
// delivers meanwhile. Under the controller lock.
void kb_wait()
{
    for (int timeout = 250; timeout; timeout--) {
        unsigned char status = handle_kbd_event();
        if (!(status & KBD_STAT_IBF))
            return;
        udelay(1000);
    }
    printk("<4>Keyboard timed out[1]\n");
}

void kbd_write_command_w(unsigned char cmd)
{
    kb_wait();
    kbd_write_command(cmd);
}

void kbd_write_output_w(unsigned char data)
{
    kb_wait();
    kbd_write_output(data);
}

namespace {

// Sends a byte to the keyboard and waits for its acknowledgement; the
// interrupt sets the flags, so this runs with interrupts on and without
// the controller lock.
int send_data(unsigned char data)
{
    for (int retries = 3; retries >= 0; retries--) {
        acknowledge = 0;
        resend = 0;
        reply_expected = 1;
        {
            irq_spin_guard g(kbd_controller_lock);
            kbd_write_output_w(data);
        }
        for (int timeout = 1000;; timeout--) {
            if (acknowledge)
                return 1;
            if (resend)
                break;
            if (!timeout) {
                printk("<4>keyboard: Timeout - AT keyboard not present?\n");
                return 0;
            }
            udelay(1000);
        }
    }
    printk("<4>keyboard: Too many NACKs -- noisy kbd cable?\n");
    return 0;
}

}  // namespace

int pckbd_setkeycode(unsigned int scancode, unsigned int keycode)
{
    if (scancode < SC_LIM || scancode > 255 || keycode > 127)
        return -EINVAL;
    if (scancode < 128)
        high_keys[scancode - SC_LIM] = u8(keycode);
    else
        e0_keys[scancode - 128] = u8(keycode);
    return 0;
}

int pckbd_getkeycode(unsigned int scancode)
{
    if (scancode < SC_LIM || scancode > 255)
        return -EINVAL;
    return scancode < 128 ? high_keys[scancode - SC_LIM] : e0_keys[scancode - 128];
}

int pckbd_translate(unsigned char scancode, unsigned char* keycode, char raw_mode)
{
    if (scancode == 0xe0 || scancode == 0xe1) {
        prev_scancode = scancode;
        return 0;
    }
    if (scancode == 0x00 || scancode == 0xff) {
        prev_scancode = 0;
        return 0;
    }
    scancode &= 0x7f;
    if (prev_scancode) {
        if (prev_scancode != 0xe0) {
            // The pause key: E1 1D 45.
            if (prev_scancode == 0xe1 && scancode == 0x1d) {
                prev_scancode = 0x100;
                return 0;
            }
            if (prev_scancode == 0x100 && scancode == 0x45) {
                *keycode = 119;
                prev_scancode = 0;
                return 1;
            }
            if (!raw_mode)
                printk("<6>keyboard: unknown e1 escape sequence\n");
            prev_scancode = 0;
            return 0;
        }
        prev_scancode = 0;
        // The keyboard's fake shifts around the grey keys.
        if (scancode == 0x2a || scancode == 0x36)
            return 0;
        if (e0_keys[scancode]) {
            *keycode = e0_keys[scancode];
            return 1;
        }
        if (!raw_mode)
            printk("<6>keyboard: unknown scancode e0 %02x\n", scancode);
        return 0;
    }
    if (scancode >= SC_LIM) {
        *keycode = high_keys[scancode - SC_LIM];
        if (!*keycode) {
            if (!raw_mode)
                printk("<6>keyboard: unrecognized scancode (%02x) - ignored\n", scancode);
            return 0;
        }
        return 1;
    }
    *keycode = scancode;
    return 1;
}

char pckbd_unexpected_up(unsigned char keycode)
{
    return keycode >= SC_LIM || keycode == 85 ? 0 : char(0x80);
}

void pckbd_leds(unsigned char leds)
{
    if (kbd_exists && (!send_data(KBD_CMD_SET_LEDS) || !send_data(leds))) {
        send_data(KBD_CMD_ENABLE);
        kbd_exists = 0;
    }
}

namespace {

// A byte from the keyboard within a second, or -1; bad data counts as none.
int kbd_wait_for_input()
{
    for (int timeout = 1000; timeout; timeout--) {
        unsigned char status = kbd_read_status();
        if (status & KBD_STAT_OBF) {
            unsigned char data = kbd_read_input();
            if (status & (KBD_STAT_GTO | KBD_STAT_PERR))
                return -1;
            return data;
        }
        udelay(1000);
    }
    return -1;
}

void kbd_clear_input()
{
    for (int maxread = 100; maxread && (kbd_read_status() & KBD_STAT_OBF); maxread--)
        kbd_read_input();
}

void write_cmd_wait(unsigned char cmd)
{
    irq_spin_guard g(kbd_controller_lock);
    kbd_write_command_w(cmd);
}
void write_out_wait(unsigned char data)
{
    irq_spin_guard g(kbd_controller_lock);
    kbd_write_output_w(data);
}

// Resends the command while the keyboard asks for it; the final reply.
int command_reply(unsigned char cmd)
{
    int status;
    do {
        write_out_wait(cmd);
        status = kbd_wait_for_input();
    } while (status == KBD_REPLY_RESEND);
    return status;
}

const char* initialize_kbd()
{
    write_cmd_wait(KBD_CCMD_SELF_TEST);
    if (kbd_wait_for_input() != 0x55)
        return "Keyboard failed self test";
    write_cmd_wait(KBD_CCMD_KBD_TEST);
    if (kbd_wait_for_input() != 0x00)
        return "Keyboard interface failed self test";
    write_cmd_wait(KBD_CCMD_KBD_ENABLE);
    if (command_reply(KBD_CMD_RESET) != KBD_REPLY_ACK)
        return "Keyboard reset failed, no ACK";
    if (kbd_wait_for_input() != KBD_REPLY_POR)
        return "Keyboard reset failed, no POR";
    if (command_reply(KBD_CMD_DISABLE) != KBD_REPLY_ACK)
        return "Disable keyboard: no ACK";
    write_cmd_wait(KBD_CCMD_WRITE_MODE);
    write_out_wait(KBD_MODE_KBD_INT | KBD_MODE_SYS | KBD_MODE_DISABLE_MOUSE | KBD_MODE_KCC);
    write_cmd_wait(KBD_CCMD_READ_MODE);
    int mode = kbd_wait_for_input();
    if (mode < 0 || !(mode & KBD_MODE_KCC)) {
        // The controller does not convert: have the keyboard send set 1.
        write_out_wait(0xF0);
        kbd_wait_for_input();
        write_out_wait(0x01);
        kbd_wait_for_input();
    }
    write_out_wait(KBD_CMD_ENABLE);
    if (kbd_wait_for_input() != KBD_REPLY_ACK)
        return "Enable keyboard: no ACK";
    write_out_wait(KBD_CMD_SET_RATE);
    if (kbd_wait_for_input() != KBD_REPLY_ACK)
        return "Set rate: no ACK";
    write_out_wait(0x00);
    if (kbd_wait_for_input() != KBD_REPLY_ACK)
        return "Set rate: no ACK";
    return nullptr;
}

}  // namespace

void kbd_reset_setup(char*, int*) { kbd_startup_reset = 1; }

void pckbd_init_hw()
{
    request_region(0x60, 16, "keyboard");
    kbd_clear_input();
    if (kbd_startup_reset)
        if (const char* msg = initialize_kbd())
            printk("<4>initialize_kbd: %s\n", msg);
    psaux_init();
    request_irq(1, keyboard_interrupt, 0, "keyboard", nullptr);
}
