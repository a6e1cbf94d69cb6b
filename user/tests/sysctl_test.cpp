// The sysctl suite: the sysctl call by number vectors and the /proc/sys
// files by name, and that both show the same variables.
#include "syscall.h"
#include "test.h"
#include <vemox/sysctl.h>

namespace {

long sysctl(const int* name, int nlen, void* oldval, size_t* oldlenp, const void* newval = nullptr,
            size_t newlen = 0)
{
    sysctl_args a = {const_cast<int*>(name), nlen, oldval, oldlenp, const_cast<void*>(newval), newlen, {}};
    return __syscall(NR_sys_sysctl, long(&a));
}

// Writes text to a /proc/sys file in one call: bytes written or -errno.
long write_file(const char* path, const char* text)
{
    int fd = open(path, 1);
    if (fd < 0)
        return -errno;
    long r = write(fd, text, strlen(text));
    if (r < 0)
        r = -errno;
    close(fd);
    return r;
}

const char* read_text(const char* path)
{
    static char buf[512];
    if (read_file_text(path, buf, sizeof(buf)) < 0)
        return "";
    return buf;
}

TEST(hostname_by_number_and_by_name)
{
    const int name[] = {1, 7};
    char old[65] = {};
    size_t len = sizeof(old);
    EXPECT_EQ(sysctl(name, 2, old, &len), 0);
    EXPECT_EQ(len, strlen(old));
    EXPECT_EQ(sysctl(name, 2, nullptr, nullptr, "probe", 5), 0);
    EXPECT_STREQ(read_text("/proc/sys/kernel/hostname"), "probe\n");
    // Only root may write it: the mode is 0644.
    int status = 0;
    pid_t pid = fork();
    if (pid == 0) {
        __syscall(NR_sys_setuid, 1);
        char buf[65];
        size_t l = sizeof(buf);
        bool ok = sysctl(name, 2, buf, &l) == 0 && sysctl(name, 2, nullptr, nullptr, "x", 1) == -EPERM;
        _exit(ok ? 0 : 1);
    }
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sysctl(name, 2, nullptr, nullptr, old, strlen(old)), 0);
}

TEST(names_that_name_nothing)
{
    const int kernel[] = {1};
    const int missing[] = {1, 99};
    const int past_leaf[] = {1, 7, 1};
    const int ten[10] = {1, 7};
    char buf[64];
    size_t len = sizeof(buf);
    EXPECT_EQ(sysctl(kernel, 1, buf, &len), -ENOTDIR);
    EXPECT_EQ(sysctl(missing, 2, buf, &len), -ENOTDIR);
    EXPECT_EQ(sysctl(past_leaf, 3, buf, &len), -ENOTDIR);
    EXPECT_EQ(sysctl(ten, 10, buf, &len), -ENOTDIR);
    EXPECT_EQ(sysctl(ten, 0, buf, &len), -ENOTDIR);
    // An old value without a length pointer.
    const int host[] = {1, 7};
    EXPECT_EQ(sysctl(host, 2, buf, nullptr), -EFAULT);
}

TEST(a_short_old_buffer_gets_no_terminator_past_its_end)
{
    const int name[] = {1, 1};  // "Vemox"
    char buf[8];
    memset(buf, '#', sizeof(buf));
    size_t len = 3;
    EXPECT_EQ(sysctl(name, 2, buf, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(buf[3], '#');
    EXPECT_EQ(memcmp(buf, "Vem", 3), 0);
}

TEST(integer_files)
{
    // Four numbers, tab-separated, then a newline; a second read at the
    // same open file's position gives nothing.
    int fd = open("/proc/sys/kernel/printk", 0);
    char buf[128] = {};
    long n = read(fd, buf, sizeof(buf) - 1);
    EXPECT_TRUE(n > 0);
    int tabs = 0;
    for (long i = 0; i < n; i++)
        tabs += buf[i] == '\t';
    EXPECT_EQ(tabs, 3);
    EXPECT_EQ(buf[n - 1], '\n');
    EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
    close(fd);

    // kernel/panic: spaces around a number, letters, and the binary view.
    EXPECT_EQ(write_file("/proc/sys/kernel/panic", "  12  "), 6);
    EXPECT_STREQ(read_text("/proc/sys/kernel/panic"), "12\n");
    const int panic[] = {1, 15};
    int v = 0;
    size_t len = sizeof(v);
    EXPECT_EQ(sysctl(panic, 2, &v, &len), 0);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(write_file("/proc/sys/kernel/panic", "abc"), -EINVAL);
    v = 0;
    EXPECT_EQ(sysctl(panic, 2, nullptr, nullptr, &v, sizeof(v)), 0);
    EXPECT_STREQ(read_text("/proc/sys/kernel/panic"), "0\n");

    // Two values, one negative.
    const char* saved = read_text("/proc/sys/vm/pagetable_cache");
    char restore[64];
    snprintf(restore, sizeof(restore), "%s", saved);
    EXPECT_EQ(write_file("/proc/sys/vm/pagetable_cache", "-5 13"), 5);
    EXPECT_STREQ(read_text("/proc/sys/vm/pagetable_cache"), "-5\t13\n");
    write_file("/proc/sys/vm/pagetable_cache", restore);
    EXPECT_STREQ(read_text("/proc/sys/vm/pagetable_cache"), restore);

    // Above the maximum: unchanged, the bytes still consumed.
    const char* shmall = read_text("/proc/sys/kernel/shmall");
    snprintf(restore, sizeof(restore), "%s", shmall);
    EXPECT_EQ(write_file("/proc/sys/kernel/shmall", "40000000"), 8);
    EXPECT_STREQ(read_text("/proc/sys/kernel/shmall"), restore);
    // The binary view refuses it.
    const int shmall_name[] = {1, 41};
    v = 40000000;
    EXPECT_EQ(sysctl(shmall_name, 2, nullptr, nullptr, &v, sizeof(v)), -EINVAL);
}

TEST(the_binary_copy_stays_inside_the_variable)
{
    // A huge old length copies the variable's 4 bytes only.
    const int panic[] = {1, 15};
    int v[4] = {-1, -1, -1, -1};
    size_t len = size_t(-4);
    EXPECT_EQ(sysctl(panic, 2, v, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(v[1], -1);
}


TEST(rows_of_several_words_and_of_other_owners)
{
    // fs/file-nr: records allocated, free, and the limit that fs/file-max
    // shows and sets.
    int nr[3] = {-1, -1, -1};
    const int file_nr[] = {5, 6};
    size_t len = sizeof(nr);
    EXPECT_EQ(sysctl(file_nr, 2, nr, &len), 0);
    EXPECT_EQ(len, 12);
    EXPECT_TRUE(nr[0] > 0 && nr[1] >= 0 && nr[1] <= nr[0]);
    char expect[64];
    snprintf(expect, sizeof(expect), "%d\n", nr[2]);
    EXPECT_STREQ(read_text("/proc/sys/fs/file-max"), expect);
    EXPECT_EQ(write_file("/proc/sys/fs/file-max", "5000"), 4);
    len = sizeof(nr);
    EXPECT_EQ(sysctl(file_nr, 2, nr, &len), 0);
    EXPECT_EQ(nr[2], 5000);
    write_file("/proc/sys/fs/file-max", expect);

    // fs/dentry-state: directory entries in the cache, those of them on the
    // unused list, the age limit, pages wanted and two spare words.
    int ds[6] = {-1, -1, -1, -1, -1, -1};
    const int dentry_state[] = {5, 8};
    len = sizeof(ds);
    EXPECT_EQ(sysctl(dentry_state, 2, ds, &len), 0);
    EXPECT_EQ(len, 24);
    EXPECT_TRUE(ds[0] > 0 && ds[1] >= 0 && ds[1] <= ds[0]);
    EXPECT_EQ(ds[2], 45);

    // The network's directory, by number and by name; seconds in the file,
    // ticks in the variable.
    const int wmem_max[] = {3, 1, 1};
    int v = 0;
    len = sizeof(v);
    EXPECT_EQ(sysctl(wmem_max, 3, &v, &len), 0);
    EXPECT_EQ(v, 65535);
    EXPECT_STREQ(read_text("/proc/sys/net/core/wmem_max"), "65535\n");
    EXPECT_STREQ(read_text("/proc/sys/net/core/message_cost"), "5\n");
    const int destroy_delay[] = {3, 4, 1};
    len = sizeof(v);
    EXPECT_EQ(sysctl(destroy_delay, 3, &v, &len), 0);
    EXPECT_EQ(v, 10);
    EXPECT_STREQ(read_text("/proc/sys/net/unix/destroy_delay"), "10\n");
    EXPECT_STREQ(read_text("/proc/sys/net/unix/max_dgram_qlen"), "10\n");

    // The SysRq switch is the keyboard's own.
    EXPECT_STREQ(read_text("/proc/sys/kernel/sysrq"), "1\n");
    EXPECT_EQ(write_file("/proc/sys/kernel/sysrq", "0"), 1);
    EXPECT_STREQ(read_text("/proc/sys/kernel/sysrq"), "0\n");
    write_file("/proc/sys/kernel/sysrq", "1");
}

// The entry count of fs/dentry-state: it rises with the entries made and
// falls when they are freed. A second /proc mounted makes its root entry
// (its other entries last only as long as a lookup); unmounting it frees
// every entry of its own.
TEST(the_entry_count_rises_and_falls)
{
    const int dentry_state[] = {5, 8};
    auto entries = [&] {
        int ds[6] = {};
        size_t len = sizeof(ds);
        EXPECT_EQ(sysctl(dentry_state, 2, ds, &len), 0);
        return ds[0];
    };
    const char* dir = "/tmp/sysctl-dentries";
    mkdir(dir, 0755);
    int before = entries();
    EXPECT_EQ(mount("proc", dir, "proc", 0, nullptr), 0);
    const char* names[] = {"meminfo", "version", "uptime", "loadavg", "stat", "mounts", "cpuinfo", "devices"};
    for (const char* name : names) {
        char path[64];
        snprintf(path, sizeof(path), "%s/%s", dir, name);
        struct stat st;
        EXPECT_EQ(stat(path, &st), 0);
    }
    const int made = 1;
    int looked = entries();
    EXPECT_TRUE(looked >= before + made);
    EXPECT_EQ(umount(dir), 0);
    int after = entries();
    EXPECT_TRUE(after <= looked - made);
    if (looked < before + made || after > looked - made)
        printf("entries: %d before, %d mounted, %d unmounted\n", before, looked, after);
    rmdir(dir);
}

// The IPv4 directory: its settings in seconds and ticks, and the
// forwarding switch by name and by number, which the SNMP counter follows.
TEST(ipv4_settings_and_the_forwarding_switch)
{
    EXPECT_STREQ(read_text("/proc/sys/net/ipv4/ip_default_ttl"), "64\n");
    EXPECT_STREQ(read_text("/proc/sys/net/ipv4/ipfrag_time"), "30\n");
    EXPECT_STREQ(read_text("/proc/sys/net/ipv4/ip_local_port_range"), "1024\t4999\n");
    const int ipfrag_time[] = {3, 5, 43};
    int v = 0;
    size_t len = sizeof(v);
    EXPECT_EQ(sysctl(ipfrag_time, 3, &v, &len), 0);
    EXPECT_EQ(v, 30);

    EXPECT_STREQ(read_text("/proc/sys/net/ipv4/ip_forward"), "0\n");
    EXPECT_EQ(write_file("/proc/sys/net/ipv4/ip_forward", "1\n"), 2);
    char snmp[2048];
    EXPECT_TRUE(read_file_text("/proc/net/snmp", snmp, sizeof(snmp)) > 0);
    EXPECT_TRUE(strstr(snmp, "\nIp: 1 64 ") != nullptr);

    const int ip_forward[] = {3, 5, 8};
    len = sizeof(v);
    EXPECT_EQ(sysctl(ip_forward, 3, &v, &len), 0);
    EXPECT_EQ(v, 1);
    int off = 0;
    EXPECT_EQ(sysctl(ip_forward, 3, nullptr, nullptr, &off, 2), -EINVAL);
    EXPECT_EQ(sysctl(ip_forward, 3, nullptr, nullptr, &off, sizeof(off)), 0);
    EXPECT_STREQ(read_text("/proc/sys/net/ipv4/ip_forward"), "0\n");
    EXPECT_TRUE(read_file_text("/proc/net/snmp", snmp, sizeof(snmp)) > 0);
    EXPECT_TRUE(strstr(snmp, "\nIp: 2 64 ") != nullptr);
}

}  // namespace

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
