// The clock and raw-memory devices as the first program of a boot the
// build machine watches (tests/guest/rawdev_session.py): what the program
// sees is printed as "rawdev: ..." lines for the host to hold against the
// emulator's own account (its clock, a dump of guest memory, the image's
// text section and symbols). Then it waits for the host to stop the
// machine.
//
// The boot starts the clock at 2000-02-28 23:59:30 and counts guest time
// by instructions; "profile=2" is on the command line and RAWDEV_TEXT
// gives the kernel text's start and size (hexadecimal, "start:size").
#include "crc32.h"
#include "vfs_common.h"
#include <vemox/rtc.h>

namespace {

using vfs::sys;
constexpr int O_RDONLY = 0, O_RDWR = 2;

// Reads n bytes at pos of a file (several reads when needed): the bytes read.
long read_at(long fd, unsigned char* buf, unsigned long n, long long pos)
{
    long long at = 0;
    if (sys(NR_sys_llseek, fd, long(pos >> 32), long(pos & 0xFFFFFFFF), &at, 0) != 0)
        return -1;
    unsigned long done = 0;
    while (done < n) {
        long r = sys(NR_sys_read, fd, buf + done, n - done);
        if (r <= 0)
            break;
        done += unsigned(r);
    }
    return long(done);
}

// Prints one CRC per 4 KB block of a range read from a file at file
// offset + address: "rawdev: WHAT ADDRESS CRC".
void print_blocks(const char* what, long fd, unsigned long addr, unsigned long size, unsigned long offset)
{
    static unsigned char block[4096];
    for (unsigned long a = addr; a < addr + size; a += sizeof(block)) {
        long n = read_at(fd, block, sizeof(block), (long long)(a) + offset);
        EXPECT_EQ(n, long(sizeof(block)));
        printf("rawdev: %s %lx %08x\n", what, a, crc32(0, block, sizeof(block)));
    }
}

// A hexadecimal number up to the first character that is not a digit.
unsigned long hex(const char* s)
{
    unsigned long v = 0;
    for (;; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + unsigned(d);
    }
}

double guest_seconds()
{
    timeval tv;
    sys(NR_sys_gettimeofday, &tv, 0);
    return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

void print_time(const char* what, const rtc_time& t)
{
    printf("rawdev: %s %04d-%02d-%02d %02d:%02d:%02d\n", what, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
}

long rtc_fd = -1;

TEST(clock_rolls_into_the_leap_day)
{
    rtc_fd = sys(NR_sys_open, "/dev/rtc", O_RDONLY);
    REQUIRE(rtc_fd >= 0);
    rtc_time t = {};
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &t), 0);
    print_time("clock", t);
    // Update interrupts, one a second, until the date changes.
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_UIE_ON, 0), 0);
    int updates = 0;
    for (int i = 0; i < 90 && t.tm_mday == 28; i++) {
        unsigned data = 0;
        EXPECT_EQ(sys(NR_sys_read, rtc_fd, &data, 4), 4);
        if (data & 0x10)
            updates++;
        sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &t);
    }
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_UIE_OFF, 0), 0);
    print_time("rolled", t);
    printf("rawdev: update interrupts %d\n", updates);
}

TEST(alarm_interrupt)
{
    REQUIRE(rtc_fd >= 0);
    rtc_time now = {}, alarm = {}, back = {};
    sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &now);
    alarm = now;
    alarm.tm_sec = (now.tm_sec + 3) % 60;
    if (alarm.tm_sec < now.tm_sec)
        alarm.tm_min = (now.tm_min + 1) % 60;
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_ALM_SET, &alarm), 0);
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_ALM_READ, &back), 0);
    EXPECT_EQ(back.tm_sec, alarm.tm_sec);
    EXPECT_EQ(back.tm_min, alarm.tm_min);
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_AIE_ON, 0), 0);
    unsigned data = 0;
    EXPECT_EQ(sys(NR_sys_read, rtc_fd, &data, 4), 4);
    EXPECT_EQ(data & 0x20, 0x20u);
    EXPECT_EQ(data >> 8, 1u);
    sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &now);
    EXPECT_EQ(now.tm_sec, alarm.tm_sec);
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_AIE_OFF, 0), 0);
}

TEST(periodic_interrupts_per_guest_second)
{
    REQUIRE(rtc_fd >= 0);
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_IRQP_SET, 1024), 0);
    unsigned long freq = 0;
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_IRQP_READ, &freq), 0);
    EXPECT_EQ(freq, 1024ul);
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_PIE_ON, 0), 0);
    unsigned data = 0;
    sys(NR_sys_read, rtc_fd, &data, 4);  // from an interrupt on
    double start = guest_seconds();
    unsigned long count = 0;
    while (guest_seconds() - start < 2.0) {
        EXPECT_EQ(sys(NR_sys_read, rtc_fd, &data, 4), 4);
        count += data >> 8;
    }
    double seconds = guest_seconds() - start;
    printf("rawdev: periodic %lu per second\n", (unsigned long)(double(count) / seconds + 0.5));
    // The same counted over two of the clock's own seconds.
    rtc_time t = {};
    sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &t);
    int last = t.tm_sec, changes = 0;
    count = 0;
    while (changes < 3) {
        EXPECT_EQ(sys(NR_sys_read, rtc_fd, &data, 4), 4);
        if (changes)
            count += data >> 8;
        sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &t);
        if (t.tm_sec != last) {
            last = t.tm_sec;
            changes++;
        }
    }
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_PIE_OFF, 0), 0);
    printf("rawdev: periodic %lu per clock second\n", count / 2);
}

TEST(setting_2069)
{
    REQUIRE(rtc_fd >= 0);
    rtc_time t = {};
    t.tm_year = 169;
    t.tm_mon = 5;
    t.tm_mday = 15;
    t.tm_hour = 12;
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_SET_TIME, &t), 0);
    rtc_time back = {};
    EXPECT_EQ(sys(NR_sys_ioctl, rtc_fd, RTC_RD_TIME, &back), 0);
    EXPECT_EQ(back.tm_year, 169);
    print_time("set", back);
    sys(NR_sys_close, rtc_fd);
}

TEST(bios_area_and_kernel_text)
{
    long mem = sys(NR_sys_open, "/dev/mem", O_RDONLY);
    long kcore = sys(NR_sys_open, "/proc/kcore", O_RDONLY);
    REQUIRE(mem >= 0 && kcore >= 0);
    print_blocks("mem", mem, 0xF0000, 0x10000, 0);
    // kcore holds physical memory after a one-page header.
    print_blocks("kcore", kcore, 0xF0000, 0x10000, 4096);
    const char* text = getenv("RAWDEV_TEXT");
    REQUIRE(text != nullptr);
    unsigned long start = hex(text);
    const char* colon = strchr(text, ':');
    REQUIRE(colon != nullptr);
    unsigned long size = hex(colon + 1);
    static unsigned char image[4 << 20];
    REQUIRE(size <= sizeof(image));
    EXPECT_EQ(read_at(kcore, image, size, (long long)(start - 0xC0000000ul) + 4096), long(size));
    for (unsigned long a = 0; a < size; a += 4096) {
        unsigned long n = size - a < 4096 ? size - a : 4096;
        printf("rawdev: text %lx %08x\n", start + a, crc32(0, image + a, n));
    }
    sys(NR_sys_close, mem);
    sys(NR_sys_close, kcore);
}

TEST(profile_of_a_busy_kernel_loop)
{
    long prof = sys(NR_sys_open, "/proc/profile", O_RDWR);
    REQUIRE(prof >= 0);
    struct stat st;
    REQUIRE(sys(NR_sys_newfstat, prof, &st) == 0 && st.st_size > 8);
    auto* counters = static_cast<unsigned*>(malloc(size_t(st.st_size)));
    REQUIRE(counters != nullptr);
    EXPECT_EQ(sys(NR_sys_write, prof, "clr", 3), 3);
    // Extraction from the entropy pool hashes it over and over.
    long u = sys(NR_sys_open, "/dev/urandom", O_RDONLY);
    static unsigned char sink[65536];
    double start = guest_seconds();
    while (guest_seconds() - start < 3.0)
        sys(NR_sys_read, u, sink, sizeof(sink));
    sys(NR_sys_close, u);
    EXPECT_EQ(read_at(prof, reinterpret_cast<unsigned char*>(counters), size_t(st.st_size), 0),
              long(st.st_size));
    unsigned step = counters[0];
    long words = long(st.st_size / 4);
    // The five hottest counters: their text address and samples.
    for (int k = 0; k < 5; k++) {
        long best = 1;
        for (long i = 1; i < words; i++)
            if (counters[i] > counters[best])
                best = i;
        printf("rawdev: hot %lx %u\n", 0xC0100000ul + unsigned(best - 1) * step, counters[best]);
        counters[best] = 0;
    }
    free(counters);
    sys(NR_sys_close, prof);
}

}  // namespace

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", 0, nullptr);
    run_tests();
    // The host compares and stops the machine; the first program must
    // not end.
    for (;;)
        sys(NR_sys_pause);
}
