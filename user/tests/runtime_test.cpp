// The runtime itself: arguments and environment, errors through errno,
// formatted output, the allocator, and the reading of what the kernel
// logged between two readings of its message ring.
#include "kernel_log.h"
#include "test.h"

namespace {
int g_argc;
char** g_argv;
}

TEST(arguments_reach_main)
{
    EXPECT_EQ(g_argc, 3);
    EXPECT_STREQ(g_argv[1], "one");
    EXPECT_STREQ(g_argv[2], "two");
    EXPECT_TRUE(g_argv[3] == nullptr);
}

TEST(environment_is_found)
{
    // Every entry the program received is found by its name; the test
    // runners also pass VEMOX_TEST_VAR=present, which a run by hand lacks.
    EXPECT_TRUE(environ && environ[0]);
    for (char** e = environ; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        if (!eq)
            continue;
        char name[64];
        size_t len = size_t(eq - *e) < sizeof(name) - 1 ? size_t(eq - *e) : sizeof(name) - 1;
        memcpy(name, *e, len);
        name[len] = 0;
        const char* v = getenv(name);
        EXPECT_TRUE(v != nullptr);
        if (v && len == size_t(eq - *e))
            EXPECT_STREQ(v, eq + 1);
    }
    const char* v = getenv("VEMOX_TEST_VAR");
    if (v)
        EXPECT_STREQ(v, "present");
    EXPECT_TRUE(getenv("VEMOX_TEST") == nullptr);  // a prefix is not a match
}

TEST(failed_calls_set_errno)
{
    EXPECT_ERRNO(close(-1), EBADF);
    EXPECT_ERRNO(write(-1, "x", 1), EBADF);
    EXPECT_ERRNO(open("/no/such/file/here", 0), ENOENT);
}

TEST(descriptors_and_pipes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(dprintf(fds[1], "%d-%s-%04x", -42, "abc", 0xbe), 12);
    char buf[32] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof(buf)), 12);
    EXPECT_STREQ(buf, "-42-abc-00be");
    EXPECT_EQ(close(fds[0]), 0);
    EXPECT_EQ(close(fds[1]), 0);
}

TEST(long_output_is_written_whole)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    char big[2000];
    memset(big, 'y', sizeof(big) - 1);
    big[sizeof(big) - 1] = 0;
    EXPECT_EQ(dprintf(fds[1], "<%s>", big), 2001);
    char back[2100];
    long got = 0, r;
    while (got < 2001 && (r = read(fds[0], back + got, sizeof(back) - got)) > 0)
        got += r;
    EXPECT_EQ(got, 2001);
    EXPECT_EQ(back[0], '<');
    EXPECT_EQ(back[2000], '>');
    close(fds[0]);
    close(fds[1]);
}

TEST(allocator_reuses_and_aligns)
{
    char* a = static_cast<char*>(malloc(100));
    char* b = static_cast<char*>(malloc(5000));
    EXPECT_TRUE(a && b);
    EXPECT_EQ((unsigned long)a % 16, 0);
    EXPECT_EQ((unsigned long)b % 16, 0);
    memset(a, 1, 100);
    memset(b, 2, 5000);
    free(b);
    char* c = static_cast<char*>(malloc(4000));
    EXPECT_TRUE(c == b);  // the freed block serves a smaller request
    char* d = static_cast<char*>(realloc(a, 300));
    EXPECT_TRUE(d != nullptr);
    EXPECT_EQ(d[99], 1);
    int* z = static_cast<int*>(calloc(64, sizeof(int)));
    EXPECT_TRUE(z != nullptr);
    int sum = 0;
    for (int i = 0; i < 64; i++)
        sum += z[i];
    EXPECT_EQ(sum, 0);
    EXPECT_TRUE(calloc(0x10000, 0x10000) == nullptr);  // the product overflows
    free(c);
    free(d);
    free(z);
}

TEST(process_identity)
{
    EXPECT_TRUE(getpid() > 0);
    EXPECT_TRUE(getppid() >= 0);
}

TEST(text_logged_between_two_readings)
{
    // A long first reading, so that its newest bytes are a mark.
    static char before[600], after[700], expect[300];
    for (int i = 0; i < 599; i++)
        before[i] = char('a' + i % 23);
    const int old_len = 599;
    struct {
        int kept;           // bytes of before still at the front of after
        const char* added;  // what the kernel logged since
    } const cases[] = {
        {old_len, "<4>EXT2-fs: unsupported inode size: 256\n"},  // the ring had room
        {old_len - 90, "<3>two\n<3>lines\n"},                   // older bytes fell out
        {old_len, ""},                                           // nothing new
        {0, "all new\n"},                                        // the ring turned over whole
    };
    for (const auto& c : cases) {
        int n = int(strlen(c.added));
        memcpy(after, before + old_len - c.kept, size_t(c.kept));
        memcpy(after + c.kept, c.added, size_t(n));
        int len = -1;
        const char* got = logged_since(before, old_len, after, c.kept + n, &len);
        if (!c.kept || !n) {
            EXPECT_TRUE(got == nullptr);
            continue;
        }
        EXPECT_TRUE(got == after + c.kept);
        EXPECT_EQ(len, n);
        if (got && len == n) {
            memcpy(expect, got, size_t(len));
            expect[len] = 0;
            EXPECT_STREQ(expect, c.added);
        }
    }
}

int main(int argc, char** argv, char**)
{
    g_argc = argc;
    g_argv = argv;
    return run_tests();
}
