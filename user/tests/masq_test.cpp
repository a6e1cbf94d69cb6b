// Masquerading seen from user space: its listings, and the control channel
// of option 76 reaching a masquerading module that the kernel asks the
// module loader for, with the caller's short record answered in full.
#include "../sbin/modcalls.h"
#include "proc_files.h"
#include "test.h"
#include <uapi/in.h>

namespace {

constexpr int SOL_IP_LEVEL = 0;
constexpr int IP_FW_MASQ_CTL = 76;
constexpr int RECORD = 296;

bool contains(const char* text, const char* what) { return strstr(text, what) != nullptr; }

}  // namespace

TEST(listing_starts_with_its_header)
{
    static char buf[4096];
    long n = proc_files::read_text("/proc/net/ip_masquerade", buf, sizeof(buf) - 1);
    EXPECT_TRUE(n >= 128);
    buf[n > 0 ? n : 0] = 0;
    EXPECT_TRUE(contains(buf, "Prc FromIP   FPrt ToIP     TPrt Masq Init-seq  Delta PDelta Expires (free="));
    EXPECT_EQ(buf[127], '\n');
}

TEST(short_control_record_is_answered_with_zeros_past_it)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd >= 0);
    static unsigned char rec[RECORD];
    memset(rec, 0xAA, sizeof(rec));
    memset(rec, 0, 60);
    rec[0] = 2;   // target: a masquerading module
    memcpy(rec + 8, "testgrow", 9);
    EXPECT_EQ(setsockopt(fd, SOL_IP_LEVEL, IP_FW_MASQ_CTL, rec, 60), 0);
    // The module filled its data area; what lies past the caller's 60
    // bytes came from the zeroed record, never from the kernel's stack.
    EXPECT_EQ(rec[40], 0x5A);
    int stray = 0;
    for (int i = 60; i < RECORD; i++)
        if (rec[i] != 0x5A && rec[i] != 0)
            stray++;
    EXPECT_EQ(stray, 0);

    static char buf[1024];
    long n = proc_files::read_text("/proc/net/ip_masq/app", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    EXPECT_TRUE(contains(buf, "prot port    n_attach name"));
    EXPECT_TRUE(contains(buf, "UDP  7777    0        testgrow"));

    // An unknown module: asked for, then "no such process".
    memset(rec, 0, sizeof(rec));
    rec[0] = 2;
    memcpy(rec + 8, "nosuchthing", 12);
    EXPECT_ERRNO(setsockopt(fd, SOL_IP_LEVEL, IP_FW_MASQ_CTL, rec, 60), 3);
    // Longer than the record.
    static unsigned char big[RECORD + 1];
    EXPECT_ERRNO(setsockopt(fd, SOL_IP_LEVEL, IP_FW_MASQ_CTL, big, RECORD + 1), 22);
    close(fd);
    EXPECT_EQ(mod_delete("ip_masq_testgrow"), 0);
}

TEST(user_listings_need_the_user_control_module)
{
    static char buf[256];
    int fd = open("/proc/net/ip_masq/tcp", 0);
    EXPECT_TRUE(fd >= 0);
    EXPECT_ERRNO(read(fd, buf, sizeof(buf)), 65);
    close(fd);
}

int main(int, char**, char**)
{
    if (!proc_files::proc_mounted())
        printf("masq: /proc is not mounted\n");
    return run_tests() ? 1 : 0;
}
