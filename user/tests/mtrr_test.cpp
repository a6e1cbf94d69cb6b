// /proc/mtrr as a program sees it: the firmware's ranges, ranges added,
// counted and removed through text commands and ioctls, and the refusals.
// Lines "mtrr: ..." repeat the file's text for the guest test to match.
#include "proc_files.h"

using namespace vfs;
using namespace proc_files;

namespace {

constexpr unsigned long MTRRIOC_ADD_ENTRY = 0x400c4d00, MTRRIOC_SET_ENTRY = 0x400c4d01,
                        MTRRIOC_DEL_ENTRY = 0x400c4d02, MTRRIOC_GET_ENTRY = 0xc0104d03,
                        MTRRIOC_KILL_ENTRY = 0x400c4d04;

struct sentry {
    unsigned base, size, type;
};
struct gentry {
    unsigned regnum, base, size, type;
};

char text[2048];

long read_mtrr() { return read_text("/proc/mtrr", text, sizeof text); }

long command(long fd, const char* line) { return sys(NR_sys_write, fd, line, strlen(line)); }

// The register of the line showing base, or -1; count receives its count.
int find_reg(unsigned base, int* count)
{
    read_mtrr();
    char want[32];
    snprintf(want, sizeof want, "base=0x%08x", base);
    char* at = strstr(text, want);
    if (!at)
        return -1;
    while (at > text && at[-1] != '\n')
        at--;
    int reg = atoi(at + 3);
    char* c = strstr(at, "count=");
    if (count)
        *count = c ? atoi(c + 6) : -1;
    return reg;
}

int nregs;

TEST(firmware_ranges)
{
    REQUIRE(proc_mounted());
    struct stat st;
    if (sys(NR_sys_newstat, "/proc/mtrr", &st) != 0) {
        printf("firmware_ranges: skipped (no range registers in this kernel or processor)\n");
        return;
    }
    EXPECT_EQ(st.st_mode, 0100644);
    long n = read_mtrr();
    REQUIRE(n >= 0);
    EXPECT_EQ(st.st_size, n);
    for (char* line = text; *line;) {
        char* end = strchr(line, '\n');
        if (!end)
            break;
        *end = 0;
        printf("mtrr: %s\n", line);
        line = end + 1;
    }
    // Every register through the "get" ioctl: the text names the used ones.
    long fd = sys(NR_sys_open, "/proc/mtrr", O_RDONLY);
    REQUIRE(fd >= 0);
    read_mtrr();
    for (nregs = 0; nregs < 64; nregs++) {
        gentry g = {unsigned(nregs), 1, 1, 1};
        long r = sys(NR_sys_ioctl, fd, MTRRIOC_GET_ENTRY, &g);
        if (r == -22)
            break;
        EXPECT_EQ(r, 0);
        char line[32];
        snprintf(line, sizeof line, "reg%02d: base=0x%08x", nregs, g.base);
        EXPECT_EQ(strstr(text, line) != nullptr, g.size != 0);
    }
    printf("mtrr: %d registers\n", nregs);
    EXPECT_TRUE(nregs >= 2);
    sys(NR_sys_close, fd);
}

TEST(text_commands)
{
    if (!nregs) {
        printf("text_commands: skipped\n");
        return;
    }
    long fd = sys(NR_sys_open, "/proc/mtrr", O_WRONLY);
    REQUIRE(fd >= 0);
    const char add[] = "base=0x1000000 size=0x400000 type=write-combining\n";
    EXPECT_EQ(command(fd, add), long(sizeof add - 1));
    int count = 0;
    int reg = find_reg(0x1000000, &count);
    REQUIRE(reg >= 0);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(strstr(text, "size=   4MB: write-combining, count=1\n") != nullptr);
    // The same range again: the same register, counted twice.
    EXPECT_EQ(command(fd, add), long(sizeof add - 1));
    EXPECT_EQ(find_reg(0x1000000, &count), reg);
    EXPECT_EQ(count, 2);
    // A 512 KiB range is shown in kB.
    EXPECT_EQ(command(fd, "base=0x1800000 size=0x80000 type=uncachable\n"), 44);
    int small = find_reg(0x1800000, &count);
    EXPECT_TRUE(small >= 0 && strstr(text, "size= 512kB: uncachable, count=1\n") != nullptr);
    char line[32];
    snprintf(line, sizeof line, "disable=%d\n", small);
    EXPECT_EQ(command(fd, line), long(strlen(line)));
    EXPECT_EQ(find_reg(0x1800000, nullptr), -1);
    // Refusals.
    struct {
        const char* line;
        long result;
    } refused[] = {
        {"base=0x1000000 size=0x400000 type=write-combining", -22},  // no newline: "write-combinin"
        {"base=0x0 size=0x10000 type=uncachable\n", -22},             // below 1 MiB
        {"base=0xa0000 size=0x20000 type=uncachable\n", -22},         // ends below 1 MiB
        {"base=0xa0000 size=0x60000 type=uncachable\n", -22},         // not aligned
        {"base=0x100000 size=0x18000 type=uncachable\n", -22},        // 96 KiB
        {"base=0x1001000 size=0x1000 type=write-combining\n", 42},    // inside: same register
        {"base=0x1000000 size=0x800000 type=write-combining\n", -22}, // partial overlap
        {"base=0x1000000 size=0x400000 type=write-back\n", -22},      // type mismatch
        {"base=0x2000000 size=0x1000 type=?\n", -22},                  // no memory type
        {"size=0x1000\n", -22},
        {"disable=63\n", -22},
    };
    for (auto& r : refused) {
        long got = command(fd, r.line);
        if (r.result == 42) {
            EXPECT_EQ(got, long(strlen(r.line)));
            continue;
        }
        if (got != r.result)
            printf("text_commands: \"%s\" gave %ld\n", r.line, got);
        EXPECT_EQ(got, r.result);
    }
    EXPECT_EQ(find_reg(0x1000000, &count), reg);
    EXPECT_EQ(count, 3);
    // An empty write, and a write at a position of its own.
    EXPECT_EQ(sys(NR_sys_write, fd, add, 0), -14);
    EXPECT_EQ(sys(NR_sys_pwrite, fd, add, sizeof add - 1, 0, 0), -29);
    EXPECT_EQ(command(fd, "x"), -22);  // nothing of it is read
    // A long line is cut at 80 bytes: its first 79 hold the command.
    char longline[120];
    memset(longline, '#', sizeof longline);
    const char tail[] = "1000000 size=0x400000 type=write-combining";
    memcpy(longline, "base=0x", 7);
    memset(longline + 7, '0', 30);
    memcpy(longline + 37, tail, sizeof tail - 1);
    EXPECT_EQ(sys(NR_sys_write, fd, longline, sizeof longline), 80);
    EXPECT_EQ(find_reg(0x1000000, &count), reg);
    EXPECT_EQ(count, 4);
    for (int i = 0; i < 4; i++) {
        snprintf(line, sizeof line, "disable=%d\n", reg);
        EXPECT_EQ(command(fd, line), long(strlen(line)));
    }
    EXPECT_EQ(find_reg(0x1000000, nullptr), -1);
    EXPECT_EQ(command(fd, line), -22);  // now free
    sys(NR_sys_close, fd);
}

TEST(ioctls_and_file_counts)
{
    if (!nregs) {
        printf("ioctls_and_file_counts: skipped\n");
        return;
    }
    long fd = sys(NR_sys_open, "/proc/mtrr", O_RDONLY);
    REQUIRE(fd >= 0);
    sentry s = {0x2000000, 0x200000, 1};
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_ADD_ENTRY, &s), 0);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_ADD_ENTRY, &s), 0);
    int count = 0;
    int reg = find_reg(0x2000000, &count);
    REQUIRE(reg >= 0);
    EXPECT_EQ(count, 2);
    gentry g = {unsigned(reg), 0, 0, 0};
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_GET_ENTRY, &g), 0);
    EXPECT_EQ(g.base, 0x2000000u);
    EXPECT_EQ(g.size, 0x200000u);
    EXPECT_EQ(g.type, 1u);
    gentry past = {unsigned(nregs), 0, 0, 0};
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_GET_ENTRY, &past), -22);
    // A deletion through the file, then closing deletes what is left.
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_DEL_ENTRY, &s), 0);
    EXPECT_EQ(find_reg(0x2000000, &count), reg);
    EXPECT_EQ(count, 1);
    sys(NR_sys_close, fd);
    EXPECT_EQ(find_reg(0x2000000, nullptr), -1);

    // "set" and "kill" are not counted for the file.
    fd = sys(NR_sys_open, "/proc/mtrr", O_RDONLY);
    sentry t = {0x3000000, 0x100000, 0};
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_SET_ENTRY, &t), 0);
    sys(NR_sys_close, fd);
    EXPECT_TRUE(find_reg(0x3000000, &count) >= 0);
    fd = sys(NR_sys_open, "/proc/mtrr", O_RDONLY);
    // A file that added nothing has no counts to check: the deletion stands.
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_DEL_ENTRY, &t), 0);
    EXPECT_EQ(find_reg(0x3000000, nullptr), -1);
    // A file with counts, deleting a range it did not add: refused, though
    // the deletion stands.
    sentry u = {0x4000000, 0x100000, 0};
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_ADD_ENTRY, &s), 0);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_SET_ENTRY, &u), 0);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_DEL_ENTRY, &u), -22);
    EXPECT_EQ(find_reg(0x4000000, nullptr), -1);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_KILL_ENTRY, &t), -22);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, MTRRIOC_ADD_ENTRY, (void*)8), -14);
    EXPECT_EQ(sys(NR_sys_ioctl, fd, 0x4d99, &t), -515);
    sys(NR_sys_close, fd);
}

TEST(ordinary_user)
{
    if (!nregs) {
        printf("ordinary_user: skipped\n");
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_sys_setuid, 1000) != 0)
            _exit(90);
        int bad = 0;
        long fd = sys(NR_sys_open, "/proc/mtrr", O_RDONLY);
        gentry g = {0, 0, 0, 0};
        bad |= (sys(NR_sys_ioctl, fd, MTRRIOC_GET_ENTRY, &g) != 0) << 0;
        sentry s = {0x2000000, 0x200000, 1};
        bad |= (sys(NR_sys_ioctl, fd, MTRRIOC_ADD_ENTRY, &s) != -1) << 1;
        sys(NR_sys_close, fd);
        bad |= (sys(NR_sys_open, "/proc/mtrr", O_WRONLY) != -13) << 2;
        _exit(bad ? 91 : 0);
    }
    REQUIRE(pid > 0);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

}  // namespace

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
