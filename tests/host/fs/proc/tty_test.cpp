// The /proc/tty/drivers text: one line per driver with its minor range and
// kind, read whole and through windows.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vemox/fs.h>
#include <vemox/proc_fs.h>
#include <vemox/tty.h>

extern "C" {
extern tty_driver* tty_drivers;
proc_entry* create_proc_entry(const char*, mode_t, proc_entry*) { return nullptr; }
int proc_unregister(proc_entry*, int) { return 0; }
void kfree(const void*) {}
}
int tty_drivers_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data);

namespace {

std::string read_all(off_t offset, int count)
{
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int n = tty_drivers_read_proc(page, &start, offset, count, &eof, nullptr);
    return n > 0 ? std::string(start, size_t(n)) : std::string();
}

TEST(ProcTty, DriverLines)
{
    tty_driver serial{}, callout{}, pty{}, odd{};
    serial.driver_name = "serial";
    serial.name = "ttyS";
    serial.major = 4;
    serial.minor_start = 64;
    serial.num = 32;
    serial.type = 3;
    serial.subtype = 1;
    callout = serial;
    callout.driver_name = "callout";
    callout.name = "cua";
    callout.major = 5;
    callout.subtype = 2;
    pty.name = "pty";
    pty.major = 2;
    pty.num = 1;
    pty.type = 4;
    pty.subtype = 1;
    odd.driver_name = "odd";
    odd.name = "x";
    odd.major = 9;
    odd.num = 1;
    odd.minor_start = 7;
    odd.type = 9;
    odd.subtype = 3;
    serial.next = &callout;
    callout.next = &pty;
    pty.next = &odd;
    tty_drivers = &serial;

    const std::string expected =
        "serial               /dev/ttyS       4   64-95 serial\n"
        "callout              /dev/cua        5   64-95 serial:callout\n"
        "unknown              /dev/pty        2       0 pty:master\n"
        "odd                  /dev/x          9       7 type:9.3\n";
    EXPECT_EQ(read_all(0, 3072), expected);
    EXPECT_EQ(read_all(10, 20), expected.substr(10, 20));
    EXPECT_EQ(read_all(70, 100), expected.substr(70, 100));
    EXPECT_EQ(read_all(off_t(expected.size()), 100), "");
    tty_drivers = nullptr;
}

}  // namespace
