// The boot command line: word splitting, option dispatch, the first
// program's arguments and environment, device names, and the memory words
// setup_arch takes out first.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

// Host string helpers, defined before any kernel header renames the C
// library's names for the kernel's own copies.
namespace host {
inline void copy(char* to, const char* from, size_t size) { std::strncpy(to, from, size - 1); to[size - 1] = 0; }
inline size_t length(const char* s) { return std::strlen(s); }
}  // namespace host

#include "fake_handlers.h"
#include "../../../i386/setup_cmdline.h"
#include <vemox/init.h>
#include <vemox/init_entries.h>

#include <vemox/kernel.h>

// What the kernel printed, without the level prefix.
std::string printk_log;

extern "C" int printk(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    const char* text = buf;
    if (text[0] == '<' && text[1] && text[2] == '>')
        text += 3;
    printk_log += text;
    return n;
}

namespace {

std::vector<std::string> strings(const char* const* v)
{
    std::vector<std::string> out;
    for (; *v; v++)
        out.push_back(*v);
    return out;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        execute_command = nullptr;
        root_mountflags = 1;
        ROOT_DEV = 0;
        prof_shift = 0;
        rd_size = 4096;
        rd_doload = 0;
        mount_initrd = 1;
        console_loglevel = 7;
        fake = fake_calls();
    }
    void parse(const char* text)
    {
        host::copy(line, text, sizeof(line));
        parse_options(line);
    }
    char line[512] = {};
};

using strs = std::vector<std::string>;

TEST_F(CommandLine, RootReadOnlyInitAndArguments)
{
    parse("root=/dev/hda1 ro init=/bin/sh single");
    EXPECT_EQ(ROOT_DEV, 0x0301);
    EXPECT_EQ(root_mountflags & 1, 1);
    ASSERT_NE(execute_command, nullptr);
    EXPECT_STREQ(execute_command, "/bin/sh");
    EXPECT_EQ(strings(argv_init), (strs{"init", "single"}));
    EXPECT_EQ(strings(envp_init), (strs{"HOME=/", "TERM=vemox"}));
}

TEST_F(CommandLine, InitDropsEarlierArgumentsAndRwClearsReadOnly)
{
    parse("one two rw init=/x three FOO=bar debug");
    EXPECT_EQ(strings(argv_init), (strs{"init", "three"}));
    EXPECT_EQ(strings(envp_init), (strs{"HOME=/", "TERM=vemox", "FOO=bar"}));
    EXPECT_EQ(root_mountflags & 1, 0);
    EXPECT_EQ(console_loglevel, 10);
}

TEST_F(CommandLine, QuotedBlanksStayInOneWordWithTheirQuotes)
{
    parse("foo=\"a b\" bar");
    EXPECT_EQ(strings(envp_init), (strs{"HOME=/", "TERM=vemox", "foo=\"a b\""}));
    EXPECT_EQ(strings(argv_init), (strs{"init", "bar"}));
}

TEST_F(CommandLine, UnclosedQuoteRunsToTheEnd)
{
    parse("x=\"a b c");
    EXPECT_EQ(strings(envp_init), (strs{"HOME=/", "TERM=vemox", "x=\"a b c"}));
}

TEST_F(CommandLine, IdeWordsGoWholeToTheIdeParserButHdEqualsDoesNot)
{
    parse("hdc=cdrom");
    EXPECT_EQ(fake.name, "ide_setup");
    EXPECT_EQ(fake.str, "hdc=cdrom");
    fake = fake_calls();
    parse("hd=1,2,3");
    EXPECT_EQ(fake.count, 0);
    EXPECT_EQ(strings(envp_init), (strs{"HOME=/", "TERM=vemox", "hd=1,2,3"}));
    parse("idebus=33");
    EXPECT_EQ(fake.name, "ide_setup");
}

TEST_F(CommandLine, CookedHandlersGetNumbersAndTheRest)
{
    parse("reserve=0x300,32,eth0");
    EXPECT_EQ(fake.name, "reserve_setup");
    EXPECT_EQ(fake.ints, (std::vector<int>{0x300, 32}));
    EXPECT_EQ(fake.str, "eth0");
    parse("console=ttyS0,9600n8");
    EXPECT_EQ(fake.name, "console_setup");
    EXPECT_TRUE(fake.ints.empty());
    EXPECT_EQ(fake.str, "ttyS0,9600n8");
}

TEST_F(CommandLine, RawHandlersGetTheTextAfterThePrefix)
{
    parse("pci=bios,off");
    EXPECT_EQ(fake.name, "pci_setup");
    EXPECT_EQ(fake.str, "bios,off");
}

TEST_F(CommandLine, HandlersOfStartUp)
{
    parse("profile=");
    EXPECT_EQ(prof_shift, 2);
    parse("profile=5 ramdisk_size=8192 load_ramdisk=5 noinitrd");
    EXPECT_EQ(prof_shift, 5);
    EXPECT_EQ(rd_size, 8192);
    EXPECT_EQ(rd_doload, 1);
    EXPECT_EQ(mount_initrd, 0);
    parse("ramdisk=-1 ramdisk=");
    EXPECT_EQ(rd_size, 8192) << "negative and missing numbers are ignored";
}

TEST_F(CommandLine, NinthArgumentStopsParsingAltogether)
{
    parse("a1 a2 a3 a4 a5 a6 a7 a8 a9 noinitrd");
    EXPECT_EQ(strings(argv_init), (strs{"init", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"}));
    EXPECT_EQ(mount_initrd, 1) << "options after the overflow are ignored";
}

TEST_F(CommandLine, EighthEnvironmentWordStopsParsing)
{
    parse("A=1 B=2 C=3 D=4 E=5 F=6 G=7 H=8 noinitrd");
    EXPECT_EQ(strings(envp_init),
              (strs{"HOME=/", "TERM=vemox", "A=1", "B=2", "C=3", "D=4", "E=5", "F=6", "G=7"}));
    EXPECT_EQ(mount_initrd, 1);
}

TEST_F(CommandLine, EmptyLineChangesNothing)
{
    parse("");
    EXPECT_EQ(root_mountflags, 1);
    EXPECT_EQ(fake.count, 0);
}

TEST(GetOptions, ParsesUpToTenCommaSeparatedNumbers)
{
    struct {
        const char* text;
        std::vector<int> values;
        const char* rest;  // nullptr: the list ran to the end
    } cases[] = {
        {"1,2,-3", {1, 2, -3}, nullptr},
        {"0x10,010,9", {16, 8, 9}, nullptr},
        {"12,abc", {12}, "abc"},
        {"abc", {}, "abc"},
        {"1,2,3,4,5,6,7,8,9,10,11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "11"},
    };
    for (auto& c : cases) {
        char buf[64];
        host::copy(buf, c.text, sizeof(buf));
        int ints[11] = {};
        char* rest = get_options(buf, ints);
        EXPECT_EQ(ints[0], int(c.values.size())) << c.text;
        EXPECT_EQ(std::vector<int>(ints + 1, ints + 1 + ints[0]), c.values) << c.text;
        if (c.rest)
            EXPECT_STREQ(rest, c.rest) << c.text;
        else
            EXPECT_EQ(rest, nullptr) << c.text;
    }
}

TEST(NameToKdev, DeviceNamesAndNumbers)
{
    struct {
        const char* name;
        unsigned dev;
    } cases[] = {
        {"/dev/hda3", 0x0303}, {"/dev/sdb1", 0x0811}, {"0301", 0x0301},
        {"/dev/hdc", 0x1600}, {"/dev/ida/c0d10p2", 0x48a2}, {"/dev/ida/c0d1p2", 0x4812},
        {"/dev/ram", 0x0100}, {"/dev/fd0", 0x0200}, {"/dev/md1", 0x0901},
        {"/dev/scd0", 0x0b00}, {"/dev/0302", 0x0302}, {"1234567", 0x4567},
    };
    for (auto& c : cases)
        EXPECT_EQ(name_to_kdev_t(c.name), c.dev) << c.name;
}

struct MemoryCase {
    const char* line;
    const char* copied;
    unsigned long memory_end;
    bool nopentium;
};

TEST(SetupCommandLine, MemoryWordsAreTakenOut)
{
    const unsigned long boot_end = 32ul << 20;
    MemoryCase cases[] = {
        {"mem=64M", "", 64ul << 20, false},
        {"a mem=64M b", "a b", 64ul << 20, false},
        {"a mem=512k", "a", 512ul << 10, false},
        {"mem=0x2000000 x", " x", 0x2000000, false},
        {"a mem=nopentium b", "a b", boot_end, true},
        {"xmem=1M", "xmem=1M", boot_end, false},
        {"console=ttyS0 root=/dev/hda1", "console=ttyS0 root=/dev/hda1", boot_end, false},
    };
    for (auto& c : cases) {
        char to[256];
        boot_memory_words w = {boot_end, 0, false, false, 0};
        copy_boot_command_line(c.line, to, &w);
        EXPECT_STREQ(to, c.copied) << c.line;
        EXPECT_EQ(w.memory_end, c.memory_end) << c.line;
        EXPECT_EQ(w.nopentium, c.nopentium) << c.line;
        EXPECT_FALSE(w.endbase_given) << c.line;
    }
}

// A "mem=" word that is no size, or a size below the floor the kernel runs
// in, is refused with a message; the size from the boot page stays.
TEST(SetupCommandLine, MemorySizesTheKernelCannotRunInAreRefused)
{
    const unsigned long boot_end = 32ul << 20, floor = 4ul << 20;
    const struct {
        const char* line;
        const char* copied;
        unsigned long memory_end;
        const char* message;
    } cases[] = {
        {"mem=1k", "", boot_end, "mem=1k: the kernel needs at least 4096k, keeping 32768k\n"},
        {"a mem=garbage b", "a b", boot_end, "mem=garbage: not a memory size, keeping 32768k\n"},
        {"mem=", "", boot_end, "mem=: not a memory size, keeping 32768k\n"},
        {"mem=12Q x", " x", boot_end, "mem=12Q: not a memory size, keeping 32768k\n"},
        {"mem=8192M", "", boot_end, "mem=8192M: not a memory size, keeping 32768k\n"},
        {"mem=4M", "", floor, ""},
        {"mem=48m", "", 48ul << 20, ""},
    };
    for (auto& c : cases) {
        char to[256];
        boot_memory_words w = {boot_end, 0, false, false, floor};
        printk_log.clear();
        copy_boot_command_line(c.line, to, &w);
        EXPECT_STREQ(to, c.copied) << c.line;
        EXPECT_EQ(w.memory_end, c.memory_end) << c.line;
        EXPECT_EQ(printk_log, std::string(c.message)) << c.line;
    }
}

TEST(SetupCommandLine, EndbaseIsVirtualAndTakenOut)
{
    char to[256];
    boot_memory_words w = {1ul << 20, 0, false, false, 0};
    copy_boot_command_line("ro endbase=0x9a000 quiet", to, &w);
    EXPECT_STREQ(to, "ro quiet");
    EXPECT_TRUE(w.endbase_given);
    EXPECT_EQ(w.endbase, 0xC009a000ul);
}

TEST(SetupCommandLine, LongLinesAreCutAt255)
{
    std::string line(400, 'x');
    char to[256];
    std::fill(to, to + sizeof(to), 'Z');
    boot_memory_words w = {1ul << 20, 0, false, false, 0};
    copy_boot_command_line(line.c_str(), to, &w);
    EXPECT_EQ(host::length(to), 255u);
}

}  // namespace
