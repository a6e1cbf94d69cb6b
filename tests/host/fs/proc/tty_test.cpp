// The /proc/tty texts (one line per driver with its minor range and kind,
// one per defined line discipline), read whole and through windows, and
// the per-driver files made and removed as drivers come and go.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include <vemox/fs.h>
#include <vemox/proc_fs.h>
#include <vemox/tty.h>

namespace {
// The directory entries the code under test asks for, in order.
std::vector<std::string> created;
std::vector<int> unregistered;
proc_entry made[16];
int nmade;
int freed;
}  // namespace

extern "C" {
tty_driver* tty_drivers;
tty_ldisc ldiscs[NR_LDISCS];
proc_entry* create_proc_entry(const char* name, mode_t, proc_entry*)
{
    created.push_back(name);
    if (nmade == 16)
        return nullptr;
    proc_entry* e = &made[nmade];
    *e = proc_entry{};
    e->low_ino = static_cast<unsigned short>(4096 + nmade++);
    return e;
}
int proc_unregister(proc_entry*, int ino)
{
    unregistered.push_back(ino);
    return 0;
}
void kfree(const void*) { freed++; }
}
int tty_drivers_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data);
int tty_ldiscs_read_proc(char* page, char** start, off_t offset, int count, int* eof, void* data);

namespace {

using producer = int (*)(char*, char**, off_t, int, int*, void*);

std::string read_all(off_t offset, int count, producer f = tty_drivers_read_proc, int* eof_out = nullptr)
{
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    int n = f(page, &start, offset, count, &eof, nullptr);
    if (eof_out)
        *eof_out = eof;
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

TEST(ProcTty, LineDisciplines)
{
    memset(ldiscs, 0, sizeof(ldiscs));
    ldiscs[0].name = "n_tty";
    ldiscs[0].flags = LDISC_FLAG_DEFINED;
    ldiscs[3].flags = LDISC_FLAG_DEFINED;  // defined without a name
    ldiscs[5].name = "gone";               // named but not defined: not listed
    const std::string expected = "n_tty       0\n???         3\n";
    int eof = 0;
    EXPECT_EQ(read_all(0, 3072, tty_ldiscs_read_proc, &eof), expected);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(read_all(4, 10, tty_ldiscs_read_proc), expected.substr(4, 10));
    EXPECT_EQ(read_all(off_t(expected.size()), 10, tty_ldiscs_read_proc), "");
    memset(ldiscs, 0, sizeof(ldiscs));
}

int fake_read_proc(char*, char**, off_t, int, int*, void*) { return 0; }

TEST(ProcTty, DriverFilesFollowRegistration)
{
    proc_tty_init();
    created.clear();
    unregistered.clear();
    freed = 0;

    tty_driver plain{}, serial{};
    plain.driver_name = "plain";  // no /proc callbacks: no file
    proc_tty_register_driver(&plain);
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(plain.proc_entry, nullptr);

    serial.driver_name = "serial";
    serial.read_proc = fake_read_proc;
    proc_tty_register_driver(&serial);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], "serial");
    proc_entry* ent = static_cast<proc_entry*>(serial.proc_entry);
    ASSERT_NE(ent, nullptr);
    EXPECT_EQ(ent->read_proc, fake_read_proc);
    EXPECT_EQ(ent->data, &serial);

    // A second registration keeps the first file.
    proc_tty_register_driver(&serial);
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(serial.proc_entry, ent);

    proc_tty_unregister_driver(&serial);
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0], ent->low_ino);
    EXPECT_EQ(serial.proc_entry, nullptr);
    EXPECT_EQ(freed, 1);
    proc_tty_unregister_driver(&serial);
    EXPECT_EQ(unregistered.size(), 1u);
}

}  // namespace
