// The socket system call from user space before any family exists: the
// dispatcher's own errors, socket creation for unknown families, and the
// descriptor rules every sub-call shares (a closed descriptor, a file that
// is not a socket, a message header that cannot be read).
#include "../sbin/modcalls.h"
#include "test.h"
#include "syscall.h"
#include <uapi/resource.h>

namespace {

// An address no program maps: touching it faults.
unsigned long* const bad_pointer = reinterpret_cast<unsigned long*>(0x10);

// The lowest free descriptor: the next one a call would install.
int next_descriptor()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

}  // namespace

TEST(call_numbers_outside_1_to_17_fail_before_reading_arguments)
{
    static const int calls[] = {0, 18, -1, 102};
    for (int call : calls) {
        errno = 0;
        EXPECT_EQ(socketcall(call, bad_pointer), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(an_unreadable_argument_block_gives_efault)
{
    for (int call = SYS_SOCKET; call <= SYS_RECVMSG; call++) {
        errno = 0;
        EXPECT_EQ(socketcall(call, bad_pointer), -1);
        EXPECT_EQ(errno, EFAULT);
    }
}

TEST(families_without_a_protocol_give_einval)
{
    int before = next_descriptor();
    // 31 is the last family number (a module is asked for it); 32 and above
    // and negative numbers are refused at once. Families 1 (Unix), 2
    // (IPv4), 16 (netlink) and 17 (packet) exist.
    static const int families[] = {0, 31, 32, 1000, -1};
    for (int family : families) {
        EXPECT_ERRNO(socket(family, SOCK_STREAM, 0), EINVAL);
        EXPECT_ERRNO(socket(family, SOCK_DGRAM, 0), EINVAL);
    }
    int fds[2] = {-1, -1};
    EXPECT_ERRNO(socketpair(31, SOCK_STREAM, 0, fds), EINVAL);
    EXPECT_EQ(fds[0], -1);
    EXPECT_EQ(next_descriptor(), before);
}

// IPv4 sockets: the protocol must fit the type, raw sockets name theirs,
// and unknown types are refused.
TEST(ipv4_sockets_check_type_and_protocol)
{
    EXPECT_ERRNO(socket(2, SOCK_STREAM, 17), EPROTONOSUPPORT);
    EXPECT_ERRNO(socket(2, SOCK_DGRAM, 6), EPROTONOSUPPORT);
    EXPECT_ERRNO(socket(2, 3, 0), EPROTONOSUPPORT);
    EXPECT_ERRNO(socket(2, 5, 0), ESOCKTNOSUPPORT);
    int fd = socket(2, SOCK_DGRAM, 0);
    EXPECT_TRUE(fd >= 0);
    close(fd);
}

// Family 31 asks the module loader once for "net-pf-31" before it is
// refused; family 32 is out of range and asks for nothing.
TEST(unknown_family_asks_for_its_module_once)
{
    unlink("/tmp/modprobe.log");
    EXPECT_ERRNO(socket(31, SOCK_DGRAM, 0), EINVAL);
    EXPECT_ERRNO(socket(32, SOCK_DGRAM, 0), EINVAL);
    static char log[4096];
    long n = read_file_text("/tmp/modprobe.log", log, sizeof(log));
    if (!kernel_has_kmod()) {
        EXPECT_TRUE(n < 0);
        return;
    }
    EXPECT_TRUE(n > 0);
    EXPECT_TRUE(strstr(log, "modprobe: -s -k net-pf-31;") != nullptr);
    const char* first = strstr(log, "net-pf-31");
    EXPECT_TRUE(first && strstr(first + 1, "net-pf-31") == nullptr);
    EXPECT_TRUE(strstr(log, "net-pf-32") == nullptr);
    unlink("/tmp/modprobe.log");
}

// The loader runs as a fresh root program: the limits a user set on its own
// process (no data, no stack, no descriptors, no file size) must not make
// it fail, or write nothing, on that user's behalf.
TEST(module_loader_does_not_take_the_requester_limits)
{
    if (!kernel_has_kmod())
        return;
    unlink("/tmp/modprobe.log");
    int pid = fork();
    if (pid == 0) {
        rlimit_record none = {0, 0};
        static const long limits[] = {1 /* file size */, 2 /* data */, 3 /* stack */, 7 /* descriptors */};
        for (long resource : limits)
            __syscall(NR_sys_setrlimit, resource, long(&none));
        _exit(socket(31, SOCK_DGRAM, 0) < 0 && errno == EINVAL ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    static char log[4096];
    EXPECT_TRUE(read_file_text("/tmp/modprobe.log", log, sizeof(log)) > 0);
    EXPECT_TRUE(strstr(log, "modprobe: -s -k net-pf-31;") != nullptr);
    unlink("/tmp/modprobe.log");
}

// Every sub-call that works on a descriptor, with harmless other arguments.
struct descriptor_call {
    const char* name;
    long (*run)(int fd);
};

char buffer[64];
int length;

const descriptor_call descriptor_calls[] = {
    {"bind", [](int fd) -> long { return bind(fd, nullptr, 0); }},
    {"connect", [](int fd) -> long { return connect(fd, nullptr, 0); }},
    {"listen", [](int fd) -> long { return listen(fd, 1); }},
    {"accept", [](int fd) -> long { return accept(fd, nullptr, nullptr); }},
    {"getsockname", [](int fd) -> long {
         length = sizeof(buffer);
         return getsockname(fd, reinterpret_cast<sockaddr*>(buffer), &length);
     }},
    {"getpeername", [](int fd) -> long {
         length = sizeof(buffer);
         return getpeername(fd, reinterpret_cast<sockaddr*>(buffer), &length);
     }},
    {"send", [](int fd) -> long { return send(fd, buffer, 1, 0); }},
    {"recv", [](int fd) -> long { return recv(fd, buffer, 1, MSG_NOWAIT); }},
    {"sendto", [](int fd) -> long { return sendto(fd, buffer, 1, 0, nullptr, 0); }},
    {"recvfrom", [](int fd) -> long { return recvfrom(fd, buffer, 1, MSG_NOWAIT, nullptr, nullptr); }},
    {"shutdown", [](int fd) -> long { return shutdown(fd, 2); }},
    {"setsockopt", [](int fd) -> long {
         int one = 1;
         return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
     }},
    {"getsockopt", [](int fd) -> long {
         length = sizeof(int);
         return getsockopt(fd, SOL_SOCKET, SO_TYPE, buffer, &length);
     }},
    {"sendmsg", [](int fd) -> long {
         iovec iov = {buffer, 1};
         msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
         return sendmsg(fd, &m, 0);
     }},
    {"recvmsg", [](int fd) -> long {
         iovec iov = {buffer, 1};
         msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
         return recvmsg(fd, &m, MSG_NOWAIT);
     }},
};

void expect_each_call_fails(int fd, int err)
{
    for (const auto& c : descriptor_calls) {
        errno = 0;
        long r = c.run(fd);
        if (r != -1 || errno != err) {
            printf("  %s on descriptor %d: %ld, errno %d (want %d)\n", c.name, fd, r, errno, err);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, err);
        }
    }
}

TEST(descriptor_calls_on_a_closed_descriptor_give_ebadf)
{
    expect_each_call_fails(next_descriptor(), EBADF);
    expect_each_call_fails(-1, EBADF);
    expect_each_call_fails(100000, EBADF);
}

TEST(descriptor_calls_on_a_pipe_give_enotsock)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    expect_each_call_fails(p[0], ENOTSOCK);
    expect_each_call_fails(p[1], ENOTSOCK);
    // The pipe is untouched and its references were given back.
    EXPECT_EQ(write(p[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(p[0]);
    close(p[1]);
}

TEST(message_headers_are_read_before_the_descriptor_is_looked_up)
{
    // A header that cannot be read gives EFAULT even on a closed descriptor.
    int fd = next_descriptor();
    EXPECT_ERRNO(sendmsg(fd, reinterpret_cast<msghdr*>(bad_pointer), 0), EFAULT);
    EXPECT_ERRNO(recvmsg(fd, reinterpret_cast<msghdr*>(bad_pointer), 0), EFAULT);
}

int main(int, char**, char**) { return run_tests() ? 1 : 0; }
