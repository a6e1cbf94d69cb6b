// The kernel log, the syslog commands and the message consoles.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "../fakes/kernel_fakes.h"
#include <vemox/console.h>
#include <vemox/kernel.h>
#include <vemox/tty.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

// A console that records what it is given.
struct FakeConsole {
    console con{};
    std::vector<std::string> writes;
    std::vector<std::string> setups;  // options given to setup ("(null)" for none)
    int setup_result = 0;
    int unblanks = 0;

    FakeConsole(const char* name, bool with_setup = true, u16 flags = 0)
    {
        strncpy(con.name, name, sizeof(con.name) - 1);
        con.write = [](console* c, const char* s, unsigned n) {
            self(c)->writes.emplace_back(s, n);
        };
        if (with_setup)
            con.setup = [](console* c, char* options) {
                self(c)->setups.emplace_back(options ? options : "(null)");
                return self(c)->setup_result;
            };
        con.flags = flags;
        con.index = -1;
    }
    static FakeConsole* self(console* c)
    {
        // con is the first member.
        return reinterpret_cast<FakeConsole*>(reinterpret_cast<char*>(c));
    }
    std::string all() const
    {
        std::string s;
        for (const auto& w : writes)
            s += w;
        return s;
    }
};

std::string read_all(int len, int cmd = 3)
{
    std::vector<char> buf(len > 0 ? len : 1);
    int n = do_syslog(cmd, buf.data(), len);
    EXPECT_GE(n, 0);
    return n > 0 ? std::string(buf.data(), n) : std::string();
}

std::string read_and_remove(int len)
{
    std::vector<char> buf(len);
    int n = do_syslog(2, buf.data(), len);
    EXPECT_GE(n, 0);
    return n > 0 ? std::string(buf.data(), n) : std::string();
}

class Printk : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        console_drivers = nullptr;
        preferred_console = -1;
        memset(console_cmdline, 0, sizeof(console_cmdline));
        console_loglevel = 7;
        default_message_loglevel = 4;
        minimum_console_loglevel = 1;
        default_console_loglevel = 7;
        printk("\n");  // ends a line an earlier test may have left open
        // Empty the log: reading an empty log "sleeps", which the fake turns
        // into a pending signal.
        std::vector<char> buf(65536);
        while (do_syslog(2, buf.data(), int(buf.size())) > 0) {
        }
        fake::reset();
        do_syslog(5, nullptr, 0);
    }
    void TearDown() override { console_drivers = nullptr; }

    // Registers a console that takes every message, as the first one does
    // when the boot line chose none.
    void attach(FakeConsole& c) { register_console(&c.con); }
};

TEST_F(Printk, LogsPrefixesAndShowsBelowTheConsoleLevel)
{
    FakeConsole c("tty");
    attach(c);
    printk("<2>crit\n");
    printk("plain\n");
    printk(KERN_DEBUG "debug\n");
    printk("<1>one\ntwo\n");
    EXPECT_EQ(read_all(1000), "<2>crit\n<4>plain\n<7>debug\n<1>one\n<4>two\n");
    EXPECT_EQ(c.all(), "crit\nplain\none\ntwo\n");
}

TEST_F(Printk, ContinuesALineWithoutANewPrefix)
{
    FakeConsole c("tty");
    attach(c);
    printk("abc");
    printk("def\n");
    EXPECT_EQ(read_all(1000), "<4>abcdef\n");
    EXPECT_EQ(c.writes, (std::vector<std::string>{"abc", "def\n"}));

    // A continued debug line stays hidden to its end.
    printk(KERN_DEBUG "x");
    printk("<1>y\n");
    EXPECT_EQ(read_all(1000), "<4>abcdef\n<7>x<1>y\n");
    EXPECT_EQ(c.writes.size(), 2u);
}

TEST_F(Printk, InvalidPrefixGetsTheDefault)
{
    FakeConsole c("tty");
    attach(c);
    printk("<9>nine\n");
    printk("<x>\n");
    EXPECT_EQ(read_all(1000), "<4><9>nine\n<4><x>\n");
    EXPECT_EQ(c.all(), "<9>nine\n<x>\n");
}

TEST_F(Printk, DefaultLevelDecidesVisibility)
{
    FakeConsole c("tty");
    attach(c);
    console_loglevel = 4;
    printk("hidden\n");
    printk(KERN_ERR "shown\n");
    EXPECT_EQ(c.all(), "shown\n");
    EXPECT_EQ(read_all(1000), "<4>hidden\n<3>shown\n");
}

TEST_F(Printk, LongMessagesAreCutInsideTheBuffer)
{
    FakeConsole c("tty");
    attach(c);
    std::string longer(5000, 'a');
    EXPECT_EQ(printk("%s", longer.c_str()), 1020);
    printk("\n");
    EXPECT_EQ(read_all(10000), "<4>" + std::string(1020, 'a') + "\n");
    EXPECT_EQ(c.all(), std::string(1020, 'a') + "\n");
}

TEST_F(Printk, OverwritesTheOldestAndKeepsCounting)
{
    std::string expected;
    std::string body(96, 'm');
    for (int i = 0; i < 700; i++) {
        char tag[8];
        snprintf(tag, sizeof(tag), "%05d", i);
        std::string line = body.substr(0, 91) + tag;
        printk("%s\n", line.c_str());
        expected += "<4>" + line + "\n";
    }
    ASSERT_EQ(expected.size(), 70000u);
    EXPECT_EQ(read_all(100000), expected.substr(70000 - 65536));
    EXPECT_EQ(read_all(100), expected.substr(70000 - 100));
    // What the ring still holds is unread, oldest first.
    EXPECT_EQ(read_and_remove(100000), expected.substr(70000 - 65536));
    // Read-all still reaches bytes that were read.
    EXPECT_EQ(read_all(10), expected.substr(70000 - 10));
}

TEST_F(Printk, ReadAllAndClear)
{
    printk("one\n");
    printk("two\n");
    EXPECT_EQ(read_all(100), "<4>one\n<4>two\n");
    EXPECT_EQ(read_all(5), ">two\n");
    EXPECT_EQ(read_all(100, 4), "<4>one\n<4>two\n");  // and clears the count
    EXPECT_EQ(read_all(100), "");
    printk("three\n");
    EXPECT_EQ(read_all(100), "<4>three\n");
    EXPECT_EQ(do_syslog(5, nullptr, 0), 0);
    EXPECT_EQ(read_all(100), "");
    // Clearing does not remove unread bytes.
    EXPECT_EQ(read_and_remove(100), "<4>one\n<4>two\n<4>three\n");
}

TEST_F(Printk, ReadAndRemove)
{
    printk("abcdef\n");
    EXPECT_EQ(read_and_remove(4), "<4>a");
    EXPECT_EQ(read_and_remove(100), "bcdef\n");

    // An empty log sleeps until a message arrives.
    fake::on_sleep = [] { printk("late\n"); };
    EXPECT_EQ(read_and_remove(100), "<4>late\n");
    EXPECT_EQ(fake::sleeps, 1);

    // A signal while sleeping asks for a restart.
    fake::on_sleep = nullptr;
    char buf[10];
    EXPECT_EQ(do_syslog(2, buf, 10), -ERESTARTSYS);
}

TEST_F(Printk, WakesReaders)
{
    int before = fake::wakeups;
    printk("x\n");
    EXPECT_EQ(fake::wakeups, before + 1);
}

TEST_F(Printk, ReadAllStopsWhereTheRingWasOverwrittenMeanwhile)
{
    std::string before;
    for (int i = 0; i < 20; i++) {
        char line[16];
        snprintf(line, sizeof(line), "line %02d", i);
        printk("%s\n", line);
        before += std::string("<4>") + line + "\n";
    }
    // After the first byte reached the user, messages of 65536 - 50 bytes
    // overwrite all but the newest 50 bytes the copy started from.
    fake::on_put_user = [] {
        fake::on_put_user = nullptr;
        std::string body(96, 'n');
        for (int i = 0; i < 654; i++)
            printk("%s\n", body.c_str());
        printk("%s\n", body.substr(0, 82).c_str());
    };
    char buf[100];
    memset(buf, 'X', sizeof(buf));
    ASSERT_EQ(do_syslog(3, buf, 100), 50);
    EXPECT_EQ(std::string(buf, 50), before.substr(before.size() - 50));
}

TEST_F(Printk, ReadFaultKeepsTheUnreadBytes)
{
    printk("abcdef\n");
    char buf[16];
    fake::fault_begin = buf + 3;
    fake::fault_end = buf + 16;
    // The whole range is checked first.
    EXPECT_EQ(do_syslog(2, buf, 10), -EFAULT);
    EXPECT_EQ(do_syslog(3, buf, 10), -EFAULT);
    EXPECT_EQ(do_syslog(2, buf, 3), 3);
    fake::fault_begin = fake::fault_end = nullptr;
    EXPECT_EQ(read_and_remove(100), "abcdef\n");
}

struct SyslogError {
    int cmd;
    bool null_buf;
    int len;
    int result;
};

class SyslogArguments : public Printk, public ::testing::WithParamInterface<SyslogError> {};

TEST_P(SyslogArguments, Result)
{
    printk("x\n");
    const SyslogError& e = GetParam();
    char buf[16];
    EXPECT_EQ(do_syslog(e.cmd, e.null_buf ? nullptr : buf, e.len), e.result);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyslogArguments, ::testing::Values(
    SyslogError{0, true, 0, 0},
    SyslogError{1, true, 0, 0},
    SyslogError{2, true, 10, -EINVAL},
    SyslogError{3, true, 10, -EINVAL},
    SyslogError{4, true, 10, -EINVAL},
    SyslogError{2, false, -1, -EINVAL},
    SyslogError{3, false, -1, -EINVAL},
    SyslogError{3, false, 0, 0},
    SyslogError{2, false, 0, 0},
    SyslogError{8, true, 0, -EINVAL},
    SyslogError{8, true, 9, -EINVAL},
    SyslogError{9, true, 0, -EINVAL},
    SyslogError{-1, true, 0, -EINVAL}));

TEST_F(Printk, ConsoleLevelCommands)
{
    EXPECT_EQ(do_syslog(6, nullptr, 0), 0);
    EXPECT_EQ(console_loglevel, 1);
    EXPECT_EQ(do_syslog(7, nullptr, 0), 0);
    EXPECT_EQ(console_loglevel, 7);
    EXPECT_EQ(do_syslog(8, nullptr, 8), 0);
    EXPECT_EQ(console_loglevel, 8);
    minimum_console_loglevel = 3;
    EXPECT_EQ(do_syslog(8, nullptr, 2), 0);
    EXPECT_EQ(console_loglevel, 3);
    EXPECT_EQ(do_syslog(8, nullptr, 9), -EINVAL);
    EXPECT_EQ(console_loglevel, 3);
}

TEST_F(Printk, SyslogNeedsAdministrationExceptToReadAll)
{
    printk("x\n");
    fake::has_capability = 0;
    char buf[16];
    EXPECT_EQ(sys_syslog(3, buf, 16), 5);
    for (int cmd : {0, 1, 2, 4, 5, 6, 7, 8, 10})
        EXPECT_EQ(sys_syslog(cmd, buf, 16), -EPERM) << cmd;
    fake::has_capability = 1;
    EXPECT_EQ(sys_syslog(4, buf, 16), 5);
}

TEST_F(Printk, ReplaysTheUnreadLogToANewConsole)
{
    printk("<6>hello\n");
    printk(KERN_DEBUG "debug\n");
    printk("a line longer than one piece of fifteen\n");
    printk("open");
    FakeConsole c("tty", true, CON_PRINTBUFFER);
    attach(c);
    EXPECT_EQ(c.all(), "hello\na line longer than one piece of fifteen\nopen");
    for (const auto& w : c.writes)
        EXPECT_LE(w.size(), 15u);
    // printk's own line is not disturbed by the replay.
    printk(" end\n");
    EXPECT_EQ(read_all(1000), "<6>hello\n<7>debug\n<4>a line longer than one piece of fifteen\n<4>open end\n");
}

TEST_F(Printk, WithoutASelectionTheFirstConsoleIsTaken)
{
    FakeConsole vga("tty"), serial("ttyS");
    attach(vga);
    attach(serial);
    EXPECT_EQ(vga.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
    EXPECT_EQ(vga.con.index, 0);
    EXPECT_EQ(vga.setups, (std::vector<std::string>{"(null)"}));
    EXPECT_FALSE(serial.con.flags & CON_ENABLED);
    EXPECT_EQ(console_drivers, &vga.con);
    EXPECT_EQ(vga.con.next, nullptr);
}

TEST_F(Printk, AConsoleWhoseSetupRefusesIsNotRegistered)
{
    FakeConsole broken("tty");
    broken.setup_result = -1;
    attach(broken);
    EXPECT_EQ(console_drivers, nullptr);
    EXPECT_EQ(preferred_console, -1);
}

TEST_F(Printk, SerialSelectionWithOptions)
{
    char opt[] = "ttyS1,9600n8";
    console_setup(opt, nullptr);
    EXPECT_STREQ(console_cmdline[0].name, "ttyS");
    EXPECT_EQ(console_cmdline[0].index, 1);
    EXPECT_STREQ(console_cmdline[0].options, "9600n8");
    EXPECT_EQ(preferred_console, 0);

    FakeConsole serial("ttyS");
    attach(serial);
    EXPECT_EQ(serial.setups, (std::vector<std::string>{"9600n8"}));
    EXPECT_EQ(serial.con.index, 1);
    EXPECT_EQ(serial.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
}

TEST_F(Printk, SelectionStartingWithADigitNamesASerialLine)
{
    char opt[] = "2,38400";
    console_setup(opt, nullptr);
    EXPECT_STREQ(console_cmdline[0].name, "ttyS");
    EXPECT_EQ(console_cmdline[0].index, 2);
    EXPECT_STREQ(console_cmdline[0].options, "38400");

    char plain[] = "lp";
    console_setup(plain, nullptr);
    EXPECT_STREQ(console_cmdline[1].name, "lp");
    EXPECT_EQ(console_cmdline[1].index, 0);
    EXPECT_EQ(console_cmdline[1].options, nullptr);

    console_setup(nullptr, nullptr);  // ignored
    EXPECT_EQ(preferred_console, 1);
}

TEST_F(Printk, VirtualAndSerialConsoleTogether)
{
    char a[] = "tty0", b[] = "ttyS1";
    console_setup(a, nullptr);
    console_setup(b, nullptr);
    FakeConsole vga("tty"), serial("ttyS");
    attach(vga);
    attach(serial);
    EXPECT_EQ(vga.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED);
    EXPECT_EQ(serial.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
    EXPECT_EQ(console_drivers, &serial.con);  // the console device first
    EXPECT_EQ(serial.con.next, &vga.con);
    printk("both\n");
    EXPECT_EQ(vga.all(), "both\n");
    EXPECT_EQ(serial.all(), "both\n");
}

TEST_F(Printk, SerialAloneLeavesTheVirtualConsoleOut)
{
    char a[] = "ttyS0";
    console_setup(a, nullptr);
    FakeConsole vga("tty"), serial("ttyS");
    attach(vga);
    attach(serial);
    EXPECT_FALSE(vga.con.flags & CON_ENABLED);
    EXPECT_EQ(console_drivers, &serial.con);
    EXPECT_EQ(serial.con.next, nullptr);
    printk("only serial\n");
    EXPECT_TRUE(vga.writes.empty());
    EXPECT_EQ(serial.all(), "only serial\n");
}

TEST_F(Printk, NinthSelectionIsIgnored)
{
    char names[9][8];
    for (int i = 0; i < 9; i++) {
        snprintf(names[i], sizeof(names[i]), "tty%d", i + 1);
        console_setup(names[i], nullptr);
    }
    EXPECT_EQ(preferred_console, 7);
    EXPECT_EQ(console_cmdline[7].index, 8);
    FakeConsole ninth("tty");
    ninth.con.index = 9;
    attach(ninth);
    EXPECT_FALSE(ninth.con.flags & CON_ENABLED);
    FakeConsole eighth("tty");
    eighth.con.index = 8;
    attach(eighth);
    EXPECT_EQ(eighth.con.flags & (CON_ENABLED | CON_CONSDEV), CON_ENABLED | CON_CONSDEV);
}

TEST_F(Printk, RepeatedSelectionBecomesPreferredAgain)
{
    char a[] = "ttyS0", b[] = "tty0", c[] = "ttyS0";
    console_setup(a, nullptr);
    console_setup(b, nullptr);
    EXPECT_EQ(preferred_console, 1);
    console_setup(c, nullptr);
    EXPECT_EQ(preferred_console, 0);
    EXPECT_EQ(console_cmdline[2].name[0], '\0');
}

TEST_F(Printk, UnregisterPrintAndUnblank)
{
    FakeConsole a("tty");
    attach(a);
    FakeConsole b("ttyS", false);
    char sel[] = "ttyS0";
    console_setup(sel, nullptr);
    attach(b);
    int unblanks = 0;
    static int* counter;
    counter = &unblanks;
    b.con.unblank = [] { (*counter)++; };

    console_print("direct");
    EXPECT_EQ(a.all(), "direct");
    EXPECT_EQ(b.all(), "direct");
    EXPECT_EQ(read_all(100), "");  // not logged
    unblank_console();
    EXPECT_EQ(unblanks, 1);

    EXPECT_EQ(unregister_console(&a.con), 0);
    EXPECT_EQ(unregister_console(&a.con), 1);
    console_print("x");
    EXPECT_EQ(a.all(), "direct");
    EXPECT_EQ(b.all(), "directx");
    EXPECT_EQ(unregister_console(&b.con), 0);
    EXPECT_EQ(console_drivers, nullptr);
}

TEST(TtyWriteMessage, GoesThroughTheDriverWrite)
{
    static std::string written;
    static int from_user = -1;
    tty_struct tty{};
    tty_write_message(&tty, "ignored");  // no write operation
    tty_write_message(nullptr, "ignored");
    tty.driver.write = [](tty_struct*, int user, const unsigned char* buf, int n) {
        from_user = user;
        written.assign(reinterpret_cast<const char*>(buf), n);
        return n;
    };
    tty_write_message(&tty, "quota exceeded\n");
    EXPECT_EQ(written, "quota exceeded\n");
    EXPECT_EQ(from_user, 0);
}

}  // namespace
