// The keyboard: scan codes through the controller's translator and the
// keyboard layer into a console terminal's flip buffer; the function-key
// string buffer; the miscellaneous-device registry.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vemox/console_struct.h>
#include <vemox/keyboard.h>
#include <vemox/kbd_kern.h>
#include <vemox/miscdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/tqueue.h>
#include <vemox/ioport.h>
#include <vemox/tty.h>
#include "../../../../drivers/tty/vt_keytab.h"
#include "../../fakes/kernel_fakes.h"

// ---- What the keyboard code takes from the rest of the kernel.

namespace {
std::vector<int> sysrq_keys;
}  // namespace

extern "C" {
void* kmalloc(size_t size, int) { return malloc(size); }
void kfree(const void* p) { free(const_cast<void*>(p)); }
}
spinlock_t tqueue_lock;
task_queue con_task_queue;
void udelay(unsigned long) {}
void request_region(unsigned long, unsigned long, const char*) {}
int psaux_init() { return -5; }
void handle_mouse_event(unsigned char) {}
void add_keyboard_randomness(unsigned char) {}
void do_SAK(tty_struct*) {}
void reset_vc(unsigned int) {}
void stop_tty(tty_struct*) {}
void start_tty(tty_struct*) {}
void scrollback(int) {}
void scrollfront(int) {}
void sleep_on(waitqueue**) {}
void handle_sysrq(int key, register_frame*, kbd_state*, tty_struct*) { sysrq_keys.push_back(key); }
int sysrq_enabled = 1;
int last_console;
int fg_console;
int want_console = -1;
int do_poke_blanked_console;
vc_state* vc_cons[MAX_NR_CONSOLES];
bool vc_cons_allocated(unsigned int n) { return n < MAX_NR_CONSOLES && vc_cons[n]; }
tty_struct* console_table[MAX_NR_CONSOLES];
// The registry's start-up and open path.
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
int register_chrdev(unsigned int, const char*, file_operations*) { return 0; }
int rtc_init() { return 0; }

namespace {

// A console terminal whose flip buffer collects what the keys send.
class Keyboard : public ::testing::Test {
protected:
    std::unique_ptr<tty_struct> tty{new tty_struct{}};
    termios tios{};
    vt_switch_state vt{};

    void SetUp() override
    {
        static bool started;
        if (!started) {
            kbd_init();
            started = true;
        }
        tios.c_lflag = 0x8;  // ECHO
        tty->termios = &tios;
        tty->driver_data = &vt;
        console_table[0] = tty.get();
        fg_console = 0;
        kbd_table[0].kbdmode = VC_XLATE;
        kbd_table[0].lockstate = 0;
        kbd_table[0].ledflagstate = 0;
        kbd_table[0].modeflags = VC_REPEAT | VC_META;
        con_task_queue = nullptr;
        flush();
    }
    void TearDown() override
    {
        // Nothing may stay held into the next test.
        for (int sc = 1; sc < 0x59; sc++)
            handle_scancode(u8(sc | 0x80), 0);
        handle_scancode(0, 1);
        console_table[0] = nullptr;
        compute_shiftstate();
    }
    void flush()
    {
        tty->char_buf_ptr = tty->char_buf;
        tty->flag_buf_ptr = tty->flag_buf;
        tty->flip_count = 0;
    }
    // Feeds scan-code bytes as the controller would; returns what arrived.
    std::string keys(std::initializer_list<int> bytes)
    {
        flush();
        for (int b : bytes)
            handle_scancode(u8(b), !(b & 0x80));
        return std::string(reinterpret_cast<char*>(tty->char_buf), size_t(tty->flip_count));
    }
};

// Scan codes of some keys (set 1).
enum : int {
    SC_A = 0x1e, SC_B = 0x30, SC_E = 0x12, SC_X = 0x2d, SC_O = 0x18, SC_SPACE = 0x39,
    SC_APOS = 0x28, SC_LSHIFT = 0x2a, SC_RSHIFT = 0x36, SC_CTRL = 0x1d, SC_ALT = 0x38,
    SC_DOT = 0x34, SC_CAPS = 0x3a, SC_KP1 = 0x4f, SC_KP2 = 0x50, SC_KP3 = 0x51, SC_KP0 = 0x52,
    SC_F1 = 0x3b, SC_SYSRQ = 0x54, SC_S = 0x1f, UP = 0x80,
};

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s += char(c);
    return s;
}

TEST(Translator, PrefixedAndHighScanCodes)
{
    struct Case {
        std::vector<int> in;
        std::vector<int> keycodes;  // key code | 0x80 when the last byte had the release bit
    } cases[] = {
        {{0xe0, 0x2a, 0xe0, 0x37}, {99}},                // print screen with its fake shift
        {{0xe0, 0xb7, 0xe0, 0xaa}, {99 | 0x80}},
        {{0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}, {119, 119 | 0x80}},  // pause
        {{0x7d}, {124}},
        {{0x1e, 0x9e}, {30, 30 | 0x80}},
        {{0xe0, 0x48}, {103}},
        {{0x00, 0x1e}, {30}},
        {{0x5f}, {}},                                    // nothing in the high table
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        for (int b : c.in) {
            unsigned char kc;
            if (pckbd_translate(u8(b), &kc, 1))
                got.push_back(kc | (b & 0x80));
        }
        EXPECT_EQ(got, c.keycodes) << "first byte " << c.in[0];
    }
}

TEST(Translator, RemappingHighAndPrefixedCodes)
{
    EXPECT_EQ(pckbd_getkeycode(0x80 + 0x37), 99);
    ASSERT_EQ(pckbd_setkeycode(0x80 + 0x37, 50), 0);
    unsigned char kc = 0;
    pckbd_translate(0xe0, &kc, 1);
    ASSERT_EQ(pckbd_translate(0x37, &kc, 1), 1);
    EXPECT_EQ(kc, 50);
    EXPECT_EQ(pckbd_setkeycode(0x80 + 0x37, 99), 0);
    EXPECT_EQ(pckbd_setkeycode(88, 1), -22);
    EXPECT_EQ(pckbd_setkeycode(256, 1), -22);
    EXPECT_EQ(pckbd_setkeycode(0x60, 128), -22);
    EXPECT_EQ(pckbd_getkeycode(0x7d), 124);
    EXPECT_EQ(pckbd_unexpected_up(85), 0);
    EXPECT_EQ(pckbd_unexpected_up(89), 0);
    EXPECT_EQ(u8(pckbd_unexpected_up(30)), 0x80);
}

TEST_F(Keyboard, LettersShiftsAndCapsLock)
{
    EXPECT_EQ(keys({SC_A, SC_A | UP}), "a");
    EXPECT_EQ(keys({SC_LSHIFT, SC_A, SC_A | UP, SC_LSHIFT | UP}), "A");
    // Both shift keys held, one let go: still shifted.
    EXPECT_EQ(keys({SC_LSHIFT, SC_RSHIFT, SC_LSHIFT | UP, SC_B, SC_B | UP, SC_RSHIFT | UP}), "B");
    EXPECT_EQ(keys({SC_B, SC_B | UP}), "b");
    // Caps lock, and caps lock with shift.
    EXPECT_EQ(keys({SC_CAPS, SC_CAPS | UP, SC_A, SC_A | UP}), "A");
    EXPECT_EQ(keys({SC_LSHIFT, SC_A, SC_A | UP, SC_LSHIFT | UP}), "a");
    EXPECT_EQ(keys({SC_CAPS, SC_CAPS | UP, SC_A, SC_A | UP}), "a");
    EXPECT_EQ(keys({SC_CTRL, SC_A, SC_A | UP, SC_CTRL | UP}), "\x01");
    EXPECT_EQ(keys({SC_ALT, SC_A, SC_A | UP, SC_ALT | UP}), "\x1b" "a");
    EXPECT_EQ(keys({SC_F1, SC_F1 | UP}), "\x1b[[A");
}

TEST_F(Keyboard, DeadKeysAndCompose)
{
    // The apostrophe key as a dead acute accent.
    u16 saved = key_maps[0][40];
    key_maps[0][40] = u16(0xF000 | K(KT_DEAD, 1));
    EXPECT_EQ(keys({SC_APOS, SC_APOS | UP, SC_E, SC_E | UP}), "\xe9");
    EXPECT_EQ(keys({SC_APOS, SC_APOS | UP, SC_X, SC_X | UP}), "'x");
    EXPECT_EQ(keys({SC_APOS, SC_APOS | UP, SC_SPACE, SC_SPACE | UP}), "'");
    key_maps[0][40] = saved;

    // Compose is control and the period.
    EXPECT_EQ(keys({SC_CTRL, SC_DOT, SC_DOT | UP, SC_CTRL | UP, SC_O, SC_O | UP, SC_A, SC_A | UP}),
              "\xe5");
    EXPECT_EQ(keys({SC_CTRL, SC_DOT, SC_DOT | UP, SC_CTRL | UP, SC_A, SC_A | UP, SC_B, SC_B | UP}),
              "ab");
}

TEST_F(Keyboard, AltKeypadCodes)
{
    EXPECT_EQ(keys({SC_ALT, SC_KP1, SC_KP1 | UP, SC_KP2, SC_KP2 | UP, SC_KP3, SC_KP3 | UP,
                    SC_ALT | UP}),
              bytes({123}));
    kbd_table[0].kbdmode = VC_UNICODE;
    EXPECT_EQ(keys({SC_ALT, SC_KP3, SC_KP3 | UP, SC_KP0, SC_KP0 | UP, SC_KP0, SC_KP0 | UP,
                    SC_ALT | UP}),
              bytes({0xc4, 0xac}));
}

TEST_F(Keyboard, RawAndMediumRawModes)
{
    kbd_table[0].kbdmode = VC_RAW;
    EXPECT_EQ(keys({SC_A, SC_A | UP, 0xe0, 0x48, 0xe0, 0xc8}),
              bytes({SC_A, SC_A | UP, 0xe0, 0x48, 0xe0, 0xc8}));
    kbd_table[0].kbdmode = VC_MEDIUMRAW;
    EXPECT_EQ(keys({SC_A, SC_A | UP, 0xe0, 0x48, 0xe0, 0xc8}), bytes({30, 30 | 0x80, 103, 103 | 0x80}));
    // Caps lock does nothing but its key code; shift is still tracked.
    EXPECT_EQ(keys({SC_CAPS, SC_CAPS | UP}), bytes({58, 58 | 0x80}));
    EXPECT_EQ(kbd_table[0].ledflagstate, 0);
    keys({SC_LSHIFT});
    kbd_table[0].kbdmode = VC_XLATE;
    EXPECT_EQ(keys({SC_A, SC_A | UP, SC_LSHIFT | UP}), "A");
}

TEST_F(Keyboard, AutoRepeat)
{
    EXPECT_EQ(keys({SC_A, SC_A, SC_A | UP}), "aa");
    kbd_table[0].modeflags = VC_META;
    EXPECT_EQ(keys({SC_A, SC_A, SC_A | UP}), "a");
}

TEST_F(Keyboard, SysRqTakesTheNextKey)
{
    sysrq_keys.clear();
    EXPECT_EQ(keys({SC_ALT, SC_SYSRQ, SC_S, SC_S | UP, SC_SYSRQ | UP, SC_ALT | UP}), "");
    EXPECT_EQ(sysrq_keys, std::vector<int>{'s'});
    // A key without a SysRq character still goes to the handler as 0.
    keys({SC_SYSRQ, SC_CTRL, SC_CTRL | UP, SC_SYSRQ | UP});
    EXPECT_EQ(sysrq_keys, (std::vector<int>{'s', 0}));
}

TEST_F(Keyboard, ConsoleKeysAskForASwitch)
{
    want_console = -1;
    keys({SC_ALT, 0x3c, 0x3c | UP, SC_ALT | UP});  // Alt-F2
    EXPECT_EQ(want_console, 1);
}

// ---- Function-key strings.

std::vector<std::string> all_strings()
{
    std::vector<std::string> v;
    for (int i = 0; i < MAX_NR_FUNC; i++)
        v.push_back(func_table[i] ? func_table[i] : "<none>");
    return v;
}

TEST(FuncStrings, ReplacingMovesTheOthersAndGrowsTheBuffer)
{
    std::vector<std::string> before = all_strings();
    // Shorter, in place.
    ASSERT_EQ(kbd_set_func_string(7, "x"), 0);
    std::vector<std::string> expect = before;
    expect[7] = "x";
    EXPECT_EQ(all_strings(), expect);
    EXPECT_EQ(funcbufptr, func_buf);
    // Longer than the free space: a new buffer.
    std::string longer(300, 'q');
    ASSERT_EQ(kbd_set_func_string(7, longer.c_str()), 0);
    expect[7] = longer;
    EXPECT_EQ(all_strings(), expect);
    EXPECT_NE(funcbufptr, func_buf);
    EXPECT_EQ(funcbufsize, 512);
    // A string that did not exist, between others.
    ASSERT_EQ(kbd_set_func_string(27, "new"), 0);
    expect[27] = "new";
    EXPECT_EQ(all_strings(), expect);
    // And one past the last.
    ASSERT_EQ(kbd_set_func_string(200, "end"), 0);
    expect[200] = "end";
    EXPECT_EQ(all_strings(), expect);
}

// ---- Key-map entries through the ioctl handlers.

u16 get_entry(kbd_state* kbd, u8 table, u8 index)
{
    kbentry e{table, index, 0xffff};
    EXPECT_EQ(vt_get_kbentry(kbd, &e), 0);
    return e.kb_value;
}
int set_entry(kbd_state* kbd, u8 table, u8 index, u16 value)
{
    kbentry e{table, index, value};
    return vt_set_kbentry(kbd, &e);
}

TEST(KeyEntries, ReadWriteCreateAndRemoveMaps)
{
    kbd_state kbd{};
    kbd.kbdmode = VC_XLATE;
    // Map 3 does not exist.
    EXPECT_EQ(get_entry(&kbd, 3, 0), K_NOSUCHMAP);
    EXPECT_EQ(get_entry(&kbd, 3, 5), K_HOLE);
    EXPECT_EQ(get_entry(&kbd, 0, 30), K(KT_LETTER, 'a'));
    kbentry bad{0, 128, 0};
    EXPECT_EQ(vt_get_kbentry(&kbd, &bad), -22);

    // Writing into map 3 makes it, holes everywhere else.
    unsigned maps = keymap_count;
    ASSERT_EQ(set_entry(&kbd, 3, 30, K(KT_LATIN, 'x')), 0);
    EXPECT_EQ(keymap_count, maps + 1);
    EXPECT_EQ(get_entry(&kbd, 3, 30), K(KT_LATIN, 'x'));
    EXPECT_EQ(get_entry(&kbd, 3, 31), K_HOLE);
    // Values beyond their type's limit, and Unicode outside Unicode mode.
    EXPECT_EQ(set_entry(&kbd, 3, 31, K(KT_SPEC, 20)), -22);
    EXPECT_EQ(set_entry(&kbd, 3, 31, K(KT_CUR, 4)), -22);
    // A Unicode character u is the symbol u ^ 0xF000 to the user.
    EXPECT_EQ(set_entry(&kbd, 3, 31, 0xf0e9), -22);
    kbd.kbdmode = VC_UNICODE;
    ASSERT_EQ(set_entry(&kbd, 3, 31, 0xf0e9), 0);
    EXPECT_EQ(key_maps[3][31], 0x00e9);
    EXPECT_EQ(get_entry(&kbd, 3, 31), 0xf0e9);
    kbd.kbdmode = VC_XLATE;
    EXPECT_EQ(get_entry(&kbd, 3, 31), K_HOLE);  // shown as a hole outside Unicode mode

    // The secure-attention key needs the administration capability.
    fake::has_capability = 0;
    EXPECT_EQ(set_entry(&kbd, 3, 32, K_SAK), -1);
    fake::has_capability = 1;
    EXPECT_EQ(set_entry(&kbd, 3, 32, K_SAK), 0);

    // Key 0 with "no such map" removes it; map 0 stays.
    ASSERT_EQ(set_entry(&kbd, 3, 0, K_NOSUCHMAP), 0);
    EXPECT_EQ(keymap_count, maps);
    EXPECT_EQ(get_entry(&kbd, 3, 0), K_NOSUCHMAP);
    ASSERT_EQ(set_entry(&kbd, 0, 0, K_NOSUCHMAP), 0);
    EXPECT_NE(key_maps[0], nullptr);
}

// ---- The miscellaneous-device registry.

TEST(Misc, DynamicMinorsAndTheList)
{
    file_operations fops{};
    misc_device a{63, "a", &fops, nullptr, nullptr}, b{62, "b", &fops, nullptr, nullptr},
        d{MISC_DYNAMIC_MINOR, "dyn", &fops, nullptr, nullptr}, r{135, "rtc", &fops, nullptr, nullptr},
        e{MISC_DYNAMIC_MINOR, "e", &fops, nullptr, nullptr};
    ASSERT_EQ(misc_register(&a), 0);
    ASSERT_EQ(misc_register(&b), 0);
    ASSERT_EQ(misc_register(&r), 0);
    ASSERT_EQ(misc_register(&d), 0);
    EXPECT_EQ(d.minor, 61);
    EXPECT_EQ(misc_register(&d), -16);
    EXPECT_EQ(misc_deregister(&e), -22);

    char page[4096];
    char* start = nullptr;
    int n = misc_read_proc(page, &start, 0, 4096, nullptr, nullptr);
    EXPECT_EQ(std::string(page, size_t(n)), " 61 dyn\n135 rtc\n 62 b\n 63 a\n");
    EXPECT_EQ(misc_read_proc(page, &start, n, 4096, nullptr, nullptr), 0);

    // A freed minor is handed out again; 135 took none.
    ASSERT_EQ(misc_deregister(&b), 0);
    ASSERT_EQ(misc_register(&e), 0);
    EXPECT_EQ(e.minor, 62);
    for (misc_device* m : {&a, &d, &r, &e})
        EXPECT_EQ(misc_deregister(m), 0);
    EXPECT_EQ(a.next, nullptr);
}

}  // namespace
