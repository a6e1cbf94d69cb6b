// The power-management driver's event half over a fake firmware: "apm="
// words, dispatch to callbacks with veto and undo, the openers' 19-event
// rings, reads, the privileged ioctls, the busy countdown, the bounce rule
// after a resume and the /proc/apm line.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include "../../../i386/apm_internal.h"
#include "../fakes/kernel_fakes.h"
#include "../fakes/klog.h"
#include <vemox/fs.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/timer.h>

using namespace apm;

// ---------------------------------------------------------------------------
// What the event half calls outside itself.

namespace {
std::vector<int> states;  // set-power-state calls
std::deque<std::pair<int, int>> firmware_events;  // (error, event)
struct apm_bios_info fake_info = {0x0102, 0, 0, 0, 0, 0x03, 0, 0, 0};
task_struct me;
}  // namespace

void* kmalloc(size_t size, int) { return malloc(size); }
void kfree(const void* p) { free(const_cast<void*>(p)); }
volatile unsigned long jiffies;
timeval xtime;
unsigned long get_cmos_time() { return 1000; }
void __pollwait(file*, waitqueue**, poll_table_struct*) {}
namespace fake {
task_struct* current_task = &me;
}

namespace apm {
const struct apm_bios_info& bios_info() { return fake_info; }
int set_power_state(u16 state)
{
    states.push_back(state);
    return APM_SUCCESS;
}
int get_pm_event(u16* event, u16* info)
{
    if (firmware_events.empty())
        return APM_NO_EVENTS;
    auto e = firmware_events.front();
    firmware_events.pop_front();
    *event = u16(e.second);
    *info = 0;
    return e.first;
}
int get_power_status(u16*, u16*, u16*) { return APM_BAD_FUNCTION; }
}  // namespace apm

namespace {

std::vector<std::string> calls;
int veto_event;  // the event callback_b vetoes (0: none)

int callback_a(unsigned int e)
{
    calls.push_back("a" + std::to_string(e));
    return 0;
}
int callback_b(unsigned int e)
{
    calls.push_back("b" + std::to_string(e));
    return int(e) == veto_event;
}

struct opener {
    file f{};
    opener(bool privileged)
    {
        fake::has_capability = privileged;
        EXPECT_EQ(do_open(nullptr, &f), 0);
        fake::has_capability = 1;
    }
    ~opener() { do_release(nullptr, &f); }
    apm_open_record* rec() { return static_cast<apm_open_record*>(f.private_data); }
    long read(void* buf, size_t n) { return long(do_read(&f, static_cast<char*>(buf), n, nullptr)); }
};

class Apm : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        fake::messages.clear();
        states.clear();
        firmware_events.clear();
        calls.clear();
        veto_event = 0;
        debug = apm_disabled = power_off_enabled = 0;
        suspends_pending = standbys_pending = waiting_for_resume = ignore_bounce = 0;
        busy_countdown = 4;
        jiffies = 100000;
        fake_info.version = 0x0102;
    }
};

TEST_F(Apm, OptionWords)
{
    struct {
        const char* words;
        int disabled, dbg, off;
    } cases[] = {
        {"off", 1, 0, 0},
        {"on", 0, 0, 0},
        {"debug,power-off", 0, 1, 1},
        {"debug, \tpower-off", 0, 1, 1},
        {"debug,no-debug", 0, 0, 0},
        {"power-off,no-power-off", 0, 0, 0},
        {"offline", 1, 0, 0},  // only the leading characters count
        {"off,on", 0, 0, 0},
    };
    for (auto& c : cases) {
        debug = apm_disabled = power_off_enabled = 0;
        char buf[64];
        strcpy(buf, c.words);
        parse_options(buf);
        EXPECT_EQ(apm_disabled, c.disabled) << c.words;
        EXPECT_EQ(debug, c.dbg) << c.words;
        EXPECT_EQ(power_off_enabled, c.off) << c.words;
    }
}

TEST_F(Apm, VetoUndoesEarlierCallbacksAndRejects)
{
    ASSERT_EQ(apm_register_callback(callback_a), 0);
    ASSERT_EQ(apm_register_callback(callback_b), 0);  // most recent first
    opener user(true);
    veto_event = APM_SYS_STANDBY;
    EXPECT_EQ(send_event(APM_SYS_STANDBY, APM_STANDBY_RESUME, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"b1"}));
    EXPECT_EQ(states, (std::vector<int>{APM_STATE_REJECT}));
    EXPECT_EQ(user.rec()->event_head, user.rec()->event_tail);
    // A callback later in the list vetoes: the earlier ones get the undo.
    apm_unregister_callback(callback_b);
    apm_register_callback(callback_b);
    apm_register_callback(callback_a);  // order now: a, b, a
    calls.clear();
    states.clear();
    EXPECT_EQ(send_event(APM_SYS_STANDBY, APM_STANDBY_RESUME, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a11"}));
    // Without an undo code nobody can veto: the event is queued.
    calls.clear();
    veto_event = APM_POWER_STATUS_CHANGE;
    EXPECT_EQ(send_event(APM_POWER_STATUS_CHANGE, 0, nullptr), 1);
    EXPECT_NE(user.rec()->event_head, user.rec()->event_tail);
    // A version 1.0 firmware is not told about the rejection.
    fake_info.version = 0x0100;
    states.clear();
    veto_event = APM_SYS_SUSPEND;
    EXPECT_EQ(send_event(APM_SYS_SUSPEND, APM_NORMAL_RESUME, nullptr), 0);
    EXPECT_TRUE(states.empty());
    apm_unregister_callback(callback_a);
    apm_unregister_callback(callback_a);
    apm_unregister_callback(callback_b);
    apm_unregister_callback(callback_b);  // unknown now: nothing changes
}

TEST_F(Apm, RingKeepsTheNewest19)
{
    opener user(false);
    for (int i = 1; i <= 20; i++)
        queue_event(u16(i), nullptr);
    for (int i = 1; i <= 5; i++)
        queue_event(u16(100 + i), nullptr);
    EXPECT_EQ(fake::messages, "<3>apm: an event queue overflowed\n");  // once ever
    u16 got[32];
    long n = user.read(got, sizeof got);
    ASSERT_EQ(n, 19 * 2);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[13], 20);
    EXPECT_EQ(got[18], 105);
}

TEST_F(Apm, ReadRules)
{
    opener user(false);
    char one[1];
    EXPECT_EQ(user.read(one, 1), -22);
    user.f.f_flags = 0x800;  // non-blocking
    u16 buf[8];
    EXPECT_EQ(user.read(buf, sizeof buf), -11);
    for (int i = 0; i < 5; i++)
        queue_event(APM_LOW_BATTERY, nullptr);
    EXPECT_EQ(user.read(buf, 6), 6);
    EXPECT_EQ(user.read(buf, 7), 4);  // three bytes would hold one more: only two events left
    // A bad record.
    file bad{};
    apm_open_record junk{};
    bad.private_data = &junk;
    EXPECT_EQ(do_read(&bad, reinterpret_cast<char*>(buf), 2, nullptr), -5);
    EXPECT_NE(fake::messages.find("<3>apm: read passed bad filp\n"), std::string::npos);
    // A sleeping read ended by a signal with nothing read.
    user.f.f_flags = 0;
    fake::on_sleep = [] { fake::signal_pending = 1; };
    EXPECT_EQ(user.read(buf, 2), -512);
    fake::signal_pending = 0;
}

TEST_F(Apm, StandbyWaitsForPrivilegedReaders)
{
    opener root(true), plain(false);
    firmware_events.push_back({0, APM_SYS_STANDBY});
    check_events();
    EXPECT_EQ(standbys_pending, 1);
    EXPECT_TRUE(states.empty());
    // The firmware hears "busy" every fifth poll while the request waits.
    for (int i = 0; i < 10; i++)
        apm_event_handler();
    EXPECT_EQ(states, (std::vector<int>{APM_STATE_BUSY, APM_STATE_BUSY}));
    states.clear();
    // The ordinary user may not answer; root reads the event, then agrees.
    EXPECT_EQ(do_ioctl(nullptr, &plain.f, APM_IOC_STANDBY, 0), -1);
    u16 e;
    EXPECT_EQ(root.read(&e, 2), 2);
    EXPECT_EQ(e, APM_SYS_STANDBY);
    EXPECT_EQ(do_ioctl(nullptr, &root.f, APM_IOC_STANDBY, 0), 0);
    EXPECT_EQ(standbys_pending, 0);
    EXPECT_EQ(states, (std::vector<int>{APM_STATE_STANDBY}));
    EXPECT_EQ(do_ioctl(nullptr, &root.f, 0x4199, 0), -22);
}

TEST_F(Apm, UserSuspendGoesToTheOthersFirst)
{
    opener a(true), b(true);
    // a never read a suspend event: its request is offered to b.
    fake::on_sleep = [] { fake::signal_pending = 1; };
    long r = do_ioctl(nullptr, &a.f, APM_IOC_SUSPEND, 0);
    fake::signal_pending = 0;
    EXPECT_EQ(suspends_pending, 1);  // b's
    EXPECT_EQ(a.rec()->suspend_wait, 1u);
    (void)r;
    u16 e;
    EXPECT_EQ(b.read(&e, 2), 2);
    EXPECT_EQ(e, APM_USER_SUSPEND);
    EXPECT_EQ(do_ioctl(nullptr, &b.f, APM_IOC_SUSPEND, 0), 0);
    EXPECT_EQ(states, (std::vector<int>{APM_STATE_SUSPEND}));
    EXPECT_EQ(a.rec()->suspend_wait, 0u);
    EXPECT_EQ(a.rec()->suspend_result, 0);
}

TEST_F(Apm, SuspendRequestsBounceForThreeSeconds)
{
    opener user(false);
    firmware_events.push_back({0, APM_NORMAL_RESUME});
    firmware_events.push_back({0, APM_SYS_SUSPEND});
    check_events();
    EXPECT_TRUE(states.empty());  // the suspend request was ignored
    jiffies = jiffies + 301;
    firmware_events.push_back({0, APM_SYS_SUSPEND});
    check_events();
    EXPECT_EQ(states, (std::vector<int>{APM_STATE_SUSPEND}));
    EXPECT_EQ(waiting_for_resume, 1);
    u16 got[4];
    EXPECT_EQ(user.read(got, sizeof got), 4);
    EXPECT_EQ(got[0], APM_NORMAL_RESUME);
    EXPECT_EQ(got[1], APM_SYS_SUSPEND);
    // A firmware error other than "no events" is reported once.
    firmware_events.push_back({APM_NOT_CONNECTED, 0});
    firmware_events.push_back({APM_NOT_CONNECTED, 0});
    fake::messages.clear();
    check_events();
    check_events();
    EXPECT_EQ(fake::messages, "<5>apm: get_event: Interface not connected\n");
}

TEST_F(Apm, ProcLine)
{
    char buf[128];
    power_status st = {0x01ff, 0x80ff, 0xffff};
    format_apm_line(buf, 0x0102, 0x03, &st);
    EXPECT_STREQ(buf, "1.13 1.2 0x03 0x01 0xff 0x80 -1% -1 ?\n");
    st = {0x0003, 0x0150, 0x8000 | 90};
    format_apm_line(buf, 0x0102, 0x02, &st);
    EXPECT_STREQ(buf, "1.13 1.2 0x02 0x00 0x03 0x01 80% 90 min\n");
    format_apm_line(buf, 0x0100, 0x02, &st);
    EXPECT_STREQ(buf, "1.13 1.0 0x02 0x00 0x03 0xff 80% -1 ?\n");
    format_apm_line(buf, 0x0102, 0x02, nullptr);
    EXPECT_STREQ(buf, "1.13 1.2 0x02 0xff 0xff 0xff -1% -1 ?\n");
    apm_error("busy", 0x60);
    apm_error("busy", 0x42);
    EXPECT_EQ(fake::messages, "<5>apm: busy: Unable to enter requested state\n<5>apm: busy: unknown error code 0x42\n");
}

}  // namespace
