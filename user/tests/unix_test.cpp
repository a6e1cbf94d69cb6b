// Unix-domain sockets from user space: stream and datagram sockets, names
// in the file system, abstract and automatic names, listening and
// accepting with a full backlog, peer credentials, queue limits, passed
// descriptors and credentials, the collector of sockets in flight,
// shutdown, /proc/net/unix, and socket filters attached to a Unix socket.
// Runs as the superuser; cases where rights matter fork and become user 500.
#include "vfs_common.h"
#include <uapi/fcntl.h>

namespace {

using vfs::sys;

constexpr int SIGPIPE_NUMBER = 13;
constexpr const char* PATH = "/tmp/unix.sock";

struct filter_insn {
    unsigned short code;
    unsigned char jt, jf;
    unsigned k;
};
struct filter_prog {
    unsigned short len;
    filter_insn* insns;
};

void nap(long ms)
{
    timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// fn's exit status, run in a child as user uid (and group gid unless -1).
int as_user(int (*fn)(long), long arg, int uid = 500, int gid = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        if ((gid >= 0 && sys(NR_sys_setgid, gid) != 0) || sys(NR_sys_setuid, uid) != 0)
            _exit(100);
        _exit(fn(arg));
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

int unix_addr(sockaddr_un* a, const char* path, int pathlen)
{
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, path, pathlen);
    return sizeof(short) + pathlen;
}

// Lines of /proc/net/unix, and whether one ends with the given text.
int proc_lines(const char* ends_with = nullptr, bool* found = nullptr)
{
    static char text[16384];
    long n = read_file_text("/proc/net/unix", text, sizeof(text) - 1);
    if (n < 0)
        return -1;
    text[n] = 0;
    int lines = 0;
    char* line = text;
    for (long i = 0; i < n; i++) {
        if (text[i] != '\n')
            continue;
        text[i] = 0;
        lines++;
        if (ends_with && found) {
            size_t l = strlen(line), e = strlen(ends_with);
            if (l >= e && memcmp(line + l - e, ends_with, e) == 0)
                *found = true;
        }
        line = text + i + 1;
    }
    return lines;
}

// Sends one byte and the given descriptors over fd.
long send_fds(int fd, const int* fds, int count)
{
    char data = 'x';
    iovec iov = {&data, 1};
    unsigned char control[CMSG_SPACE(16 * sizeof(int))];
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    msghdr m = {nullptr, 0, &iov, 1, control, CMSG_SPACE(count * sizeof(int)), 0};
    return sendmsg(fd, &m, 0);
}

int set_nonblocking(int fd) { return fcntl(fd, F_SETFL, 0x800); }

}  // namespace

TEST(stream_and_datagram_pairs)
{
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    EXPECT_EQ(write(sv[0], "hello", 5), 5);
    EXPECT_EQ(write(sv[0], " world", 6), 6);
    char buf[32] = {};
    // One sender: the two writes may come back in one read.
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 11);
    EXPECT_STREQ(buf, "hello world");
    close(sv[0]);
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 0);
    close(sv[1]);

    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    EXPECT_EQ(send(sv[0], "abc", 3, 0), 3);
    EXPECT_EQ(send(sv[0], "defgh", 5, 0), 5);
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), 0), 3);
    // A short buffer cuts the datagram and says so.
    char small[2];
    iovec iov = {small, 2};
    msghdr m = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    EXPECT_EQ(recvmsg(sv[1], &m, 0), 2);
    EXPECT_TRUE(m.msg_flags & MSG_TRUNC);
    close(sv[0]);
    close(sv[1]);

    // Raw becomes datagram; other types and protocols are refused.
    int fd = socket(AF_UNIX, SOCK_RAW, 0);
    EXPECT_TRUE(fd >= 0);
    int type = 0, len = sizeof(type);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, 3, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    close(fd);
    EXPECT_ERRNO(socket(AF_UNIX, SOCK_STREAM, 2), EPROTONOSUPPORT);
    EXPECT_ERRNO(socket(AF_UNIX, 5, 0), ESOCKTNOSUPPORT);
}

TEST(file_system_names)
{
    vfs::remove_tree(PATH);
    sockaddr_un a;
    int alen = unix_addr(&a, PATH, strlen(PATH));
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(bind(srv, reinterpret_cast<sockaddr*>(&a), alen) == 0);
    struct stat st;
    REQUIRE(stat(PATH, &st) == 0);
    EXPECT_EQ(st.st_mode & 0xF000, 0xC000);
    EXPECT_ERRNO(bind(srv, reinterpret_cast<sockaddr*>(&a), alen), EINVAL);
    // The path exists: any other socket, of either type, finds it taken.
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_ERRNO(bind(other, reinterpret_cast<sockaddr*>(&a), alen), EADDRINUSE);
    close(other);

    EXPECT_EQ(listen(srv, 5), 0);
    bool shown = false;
    proc_lines(" /tmp/unix.sock", &shown);
    EXPECT_TRUE(shown);

    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), alen), 0);
    sockaddr_un peer;
    int plen = sizeof(peer);
    int s = accept(srv, reinterpret_cast<sockaddr*>(&peer), &plen);
    REQUIRE(s >= 0);
    // The connector was given an automatic name.
    EXPECT_EQ(plen, 11);
    EXPECT_EQ(write(c, "ping", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(read(s, buf, sizeof(buf)), 4);
    // The accepted socket carries the listener's name.
    sockaddr_un mine;
    int mlen = sizeof(mine);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mlen), 0);
    EXPECT_EQ(mlen, alen + 1);
    EXPECT_STREQ(mine.sun_path, PATH);
    // A datagram socket cannot reach a stream socket's name.
    int d = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_ERRNO(connect(d, reinterpret_cast<sockaddr*>(&a), alen), EPROTOTYPE);
    close(d);
    close(c);
    close(s);

    // Without its file the name is gone: a stream connect is refused
    // whatever the look-up found wrong, a datagram says what it was.
    EXPECT_EQ(unlink(PATH), 0);
    c = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_ERRNO(connect(c, reinterpret_cast<sockaddr*>(&a), alen), ECONNREFUSED);
    close(c);
    d = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_ERRNO(sendto(d, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), alen), ENOENT);
    close(d);
    close(srv);

    // Names shorter than the family and a byte, or longer than the record.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_ERRNO(connect(fd, reinterpret_cast<sockaddr*>(&a), 2), EINVAL);
    EXPECT_ERRNO(connect(fd, reinterpret_cast<sockaddr*>(&a), 111), EINVAL);
    close(fd);
}

// Reaching a socket through its file needs write access to the file.
static int send_as_user(long expect_error)
{
    sockaddr_un a;
    int alen = unix_addr(&a, PATH, strlen(PATH));
    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    long r = sendto(c, "u", 1, 0, reinterpret_cast<sockaddr*>(&a), alen);
    if (expect_error)
        return r == -1 && errno == expect_error ? 0 : 1;
    return r == 1 ? 0 : 2;
}

TEST(a_socket_file_without_write_access_refuses_others)
{
    vfs::remove_tree(PATH);
    sockaddr_un a;
    int alen = unix_addr(&a, PATH, strlen(PATH));
    int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
    REQUIRE(bind(srv, reinterpret_cast<sockaddr*>(&a), alen) == 0);
    EXPECT_EQ(chmod(PATH, 0755), 0);
    EXPECT_EQ(as_user(send_as_user, EACCES), 0);
    EXPECT_EQ(chmod(PATH, 0777), 0);
    EXPECT_EQ(as_user(send_as_user, 0), 0);
    char ch;
    EXPECT_EQ(recv(srv, &ch, 1, MSG_NOWAIT), 1);
    close(srv);
    unlink(PATH);
}

TEST(abstract_names)
{
    // Zero bytes inside an abstract name count like any other.
    const char name[] = "\0ab\0c";
    sockaddr_un a;
    int alen = unix_addr(&a, name, 5);
    int s1 = socket(AF_UNIX, SOCK_STREAM, 0);
    int s2 = socket(AF_UNIX, SOCK_STREAM, 0);
    int d1 = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(s1, reinterpret_cast<sockaddr*>(&a), alen), 0);
    EXPECT_ERRNO(bind(s2, reinterpret_cast<sockaddr*>(&a), alen), EADDRINUSE);
    EXPECT_EQ(bind(d1, reinterpret_cast<sockaddr*>(&a), alen), 0);
    // A shorter name is another name.
    EXPECT_EQ(bind(s2, reinterpret_cast<sockaddr*>(&a), alen - 1), 0);

    sockaddr_un got;
    int glen = sizeof(got);
    EXPECT_EQ(getsockname(s1, reinterpret_cast<sockaddr*>(&got), &glen), 0);
    EXPECT_EQ(glen, alen);
    EXPECT_TRUE(memcmp(got.sun_path, name, 5) == 0);

    // /proc shows the leading zero as "@" and the rest as it is.
    static char text[16384];
    long n = read_file_text("/proc/net/unix", text, sizeof(text));
    bool shown = false;
    for (long i = 0; i + 7 <= n; i++)
        if (memcmp(text + i, " @ab\0c\n", 7) == 0)
            shown = true;
    EXPECT_TRUE(shown);

    // Datagrams to the abstract name reach the datagram socket.
    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(sendto(c, "q", 1, 0, reinterpret_cast<sockaddr*>(&a), alen), 1);
    char buf[4];
    sockaddr_un from;
    int flen = sizeof(from);
    EXPECT_EQ(recvfrom(d1, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen), 1);
    EXPECT_EQ(flen, 2);  // the sender has no name
    close(c);
    close(s1);
    close(s2);
    close(d1);
    // Released names are free again.
    int s3 = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(s3, reinterpret_cast<sockaddr*>(&a), alen), 0);
    close(s3);
}

TEST(automatic_names)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    unix_addr(&a, "", 0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), 2), 0);
    sockaddr_un got;
    int glen = sizeof(got);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&got), &glen), 0);
    EXPECT_EQ(glen, 11);
    EXPECT_EQ(got.sun_path[0], 0);
    int hex = 0;
    for (int i = 1; i <= 8; i++) {
        char ch = got.sun_path[i];
        hex += (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    }
    EXPECT_EQ(hex, 8);
    // Bound already.
    EXPECT_ERRNO(bind(s, reinterpret_cast<sockaddr*>(&a), 2), EINVAL);
    // The name reaches the socket.
    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(sendto(c, "z", 1, 0, reinterpret_cast<sockaddr*>(&got), glen), 1);
    char buf[2];
    EXPECT_EQ(recv(s, buf, 2, MSG_NOWAIT), 1);
    close(c);
    close(s);
}

TEST(a_full_backlog_refuses_non_blocking_connects)
{
    static const int backlogs[] = {1000, -1};
    for (int backlog : backlogs) {
        sockaddr_un a;
        int alen = unix_addr(&a, "\0backlog", 8);
        int srv = socket(AF_UNIX, SOCK_STREAM, 0);
        REQUIRE(bind(srv, reinterpret_cast<sockaddr*>(&a), alen) == 0);
        EXPECT_EQ(listen(srv, backlog), 0);
        static int fds[129];
        int connected = 0;
        for (int i = 0; i < 129; i++) {
            fds[i] = socket(AF_UNIX, SOCK_STREAM, 0);
            set_nonblocking(fds[i]);
            if (connect(fds[i], reinterpret_cast<sockaddr*>(&a), alen) == 0)
                connected++;
            else
                EXPECT_EQ(errno, EAGAIN);
        }
        EXPECT_EQ(connected, 128);
        set_nonblocking(srv);
        int accepted = 0;
        for (;;) {
            int s = accept(srv, nullptr, nullptr);
            if (s < 0)
                break;
            accepted++;
            close(s);
        }
        EXPECT_EQ(accepted, 128);
        EXPECT_EQ(errno, EAGAIN);
        for (int fd : fds)
            close(fd);
        close(srv);
    }
}

TEST(a_blocked_connector_wakes_at_accept)
{
    sockaddr_un a;
    int alen = unix_addr(&a, "\0wake", 5);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(bind(srv, reinterpret_cast<sockaddr*>(&a), alen) == 0);
    EXPECT_EQ(listen(srv, 1), 0);
    int first = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(first, reinterpret_cast<sockaddr*>(&a), alen), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        int r = connect(c, reinterpret_cast<sockaddr*>(&a), alen);
        _exit(r == 0 && write(c, "late", 4) == 4 ? 0 : 1);
    }
    nap(200);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 1), 0);  // still waiting for room
    int s1 = accept(srv, nullptr, nullptr);
    EXPECT_TRUE(s1 >= 0);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    int s2 = accept(srv, nullptr, nullptr);
    char buf[8] = {};
    EXPECT_EQ(read(s2, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "late");
    close(s1);
    close(s2);
    close(first);
    close(srv);
}

static int identity_of_listener(long parent)
{
    sockaddr_un a;
    int alen = unix_addr(&a, "\0ident", 6);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), alen) != 0)
        return 1;
    scm_creds cred;
    int len = sizeof(cred);
    if (getsockopt(c, SOL_SOCKET, SO_PEERIDENT, &cred, &len) != 0 || len != sizeof(cred))
        return 2;
    // The listener's process, recorded when it listened.
    if (cred.pid != parent || cred.uid != 0)
        return 3;
    char ch;
    return read(c, &ch, 1) == 0 ? 0 : 4;
}

TEST(each_end_sees_the_others_identity)
{
    sockaddr_un a;
    int alen = unix_addr(&a, "\0ident", 6);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(bind(srv, reinterpret_cast<sockaddr*>(&a), alen) == 0);
    EXPECT_EQ(listen(srv, 5), 0);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        if (sys(NR_sys_setuid, 500) != 0)
            _exit(100);
        _exit(identity_of_listener(parent));
    }
    int s = accept(srv, nullptr, nullptr);
    REQUIRE(s >= 0);
    scm_creds cred;
    int len = sizeof(cred);
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_PEERIDENT, &cred, &len), 0);
    EXPECT_EQ(cred.pid, pid);
    EXPECT_EQ(cred.uid, 500);
    close(s);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    close(srv);

    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    len = sizeof(cred);
    EXPECT_EQ(getsockopt(sv[1], SOL_SOCKET, SO_PEERIDENT, &cred, &len), 0);
    EXPECT_EQ(cred.pid, parent);
    close(sv[0]);
    close(sv[1]);
}

TEST(the_eleventh_queued_datagram_waits)
{
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(send(sv[0], "d", 1, MSG_NOWAIT), 1);
    EXPECT_ERRNO(send(sv[0], "d", 1, MSG_NOWAIT), EAGAIN);
    pid_t pid = fork();
    if (pid == 0)
        _exit(send(sv[0], "e", 1, 0) == 1 ? 0 : 1);
    nap(200);
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 1), 0);  // blocked
    char buf[2];
    EXPECT_EQ(recv(sv[1], buf, 2, 0), 1);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    int n = 0;
    while (recv(sv[1], buf, 2, MSG_NOWAIT) == 1)
        n++;
    EXPECT_EQ(n, 10);
    EXPECT_EQ(buf[0], 'e');
    // Larger than the send space.
    static char big[70000];
    EXPECT_ERRNO(send(sv[0], big, sizeof(big), 0), EMSGSIZE);
    close(sv[0]);
    close(sv[1]);
}

TEST(a_large_stream_send_goes_in_pieces)
{
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    constexpr int TOTAL = 200000;
    pid_t pid = fork();
    if (pid == 0) {
        static char data[TOTAL];
        for (int i = 0; i < TOTAL; i++)
            data[i] = char(i % 251);
        _exit(write(sv[0], data, TOTAL) == TOTAL ? 0 : 1);
    }
    int queued = 0;
    for (int i = 0; i < 100 && queued == 0; i++) {
        EXPECT_EQ(ioctl(sv[1], FIONREAD, reinterpret_cast<unsigned long>(&queued)), 0);
        if (!queued)
            nap(10);
    }
    EXPECT_EQ(queued, 32751);
    static char in[TOTAL];
    int got = 0, bad = 0;
    while (got < TOTAL) {
        long n = read(sv[1], in, sizeof(in));
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++)
            bad += in[i] != char((got + i) % 251);
        got += n;
    }
    EXPECT_EQ(got, TOTAL);
    EXPECT_EQ(bad, 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(two_senders_never_share_one_receive)
{
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    EXPECT_EQ(write(sv[0], "aaaa", 4), 4);
    pid_t pid = fork();
    if (pid == 0)
        _exit(write(sv[0], "bbbb", 4) == 4 ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(write(sv[0], "cc", 2), 2);
    char buf[16] = {};
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "aaaa");
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "bbbb");
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 2);
    close(sv[0]);
    close(sv[1]);
}

// A non-blocking receive that must wait for the rest hands back what it
// already copied rather than losing it behind -EAGAIN.
TEST(a_partial_non_blocking_wait_for_all_keeps_its_bytes)
{
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    EXPECT_EQ(write(sv[0], "abc", 3), 3);
    char buf[16] = {};
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), MSG_WAITALL | MSG_NOWAIT), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_ERRNO(recv(sv[1], buf, sizeof(buf), MSG_WAITALL | MSG_NOWAIT), EAGAIN);
    close(sv[0]);
    close(sv[1]);
}

// The child receives three pipe ends into room for two.
static int receive_two_of_three(long fd)
{
    char data;
    iovec iov = {&data, 1};
    unsigned char control[20];
    msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    if (recvmsg(int(fd), &m, 0) != 1)
        return 1;
    if (!(m.msg_flags & MSG_CTRUNC))
        return 2;
    auto* c = reinterpret_cast<cmsghdr*>(control);
    if (c->cmsg_type != SCM_RIGHTS || c->cmsg_len != 20)
        return 3;
    int got[2];
    memcpy(got, CMSG_DATA(c), sizeof(got));
    if (write(got[0], "1", 1) != 1 || write(got[1], "2", 1) != 1)
        return 4;
    return 0;
}

TEST(passed_descriptors_and_room_for_them)
{
    int p[3][2];
    for (auto& pp : p)
        REQUIRE(pipe(pp) == 0);
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    int ends[3] = {p[0][1], p[1][1], p[2][1]};
    EXPECT_EQ(send_fds(sv[0], ends, 3), 1);
    for (auto& pp : p)
        close(pp[1]);
    pid_t pid = fork();
    if (pid == 0)
        _exit(receive_two_of_three(sv[1]));
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    char ch = 0;
    EXPECT_EQ(read(p[0][0], &ch, 1), 1);
    EXPECT_EQ(ch, '1');
    EXPECT_EQ(read(p[1][0], &ch, 1), 1);
    EXPECT_EQ(ch, '2');
    // The third end was closed on receipt: its reader sees end of file.
    EXPECT_EQ(read(p[2][0], &ch, 1), 0);
    for (auto& pp : p)
        close(pp[0]);
    close(sv[0]);
    close(sv[1]);
}

// A receive may name more room than an int counts: it still moves the one
// byte there is, and a descriptor it has no control buffer for is closed,
// by each way of receiving and on both kinds of socket.
TEST(a_receive_longer_than_an_int_closes_what_it_cannot_pass)
{
    enum how { RECV, READ, READV };
    struct receive_case {
        int type;
        how way;
        unsigned long room;
    };
    static const receive_case cases[] = {
        {SOCK_DGRAM, RECV, 0x80000000ul},  {SOCK_DGRAM, RECV, 0xfffffffful},
        {SOCK_DGRAM, READ, 0xfffffff0ul},  {SOCK_DGRAM, READV, 0x80000000ul},
        {SOCK_STREAM, RECV, 0x80000000ul}, {SOCK_STREAM, RECV, 0xfffffffful},
        {SOCK_STREAM, READ, 0xfffffff0ul}, {SOCK_STREAM, READV, 0x80000000ul},
    };
    for (const receive_case& c : cases) {
        int sv[2], p[2];
        REQUIRE(socketpair(AF_UNIX, c.type, 0, sv) == 0);
        REQUIRE(pipe(p) == 0);
        EXPECT_EQ(send_fds(sv[0], &p[1], 1), 1);
        close(p[1]);
        char in[16] = {};
        long got = -1;
        if (c.way == RECV) {
            got = recv(sv[1], in, c.room, 0);
        } else if (c.way == READ) {
            got = read(sv[1], in, c.room);
        } else {
            // Two halves, each a valid length, add up past an int.
            iovec v[2] = {{in, long(c.room / 2)}, {in, long(c.room / 2)}};
            got = sys(NR_sys_readv, sv[1], v, 2);
        }
        EXPECT_EQ(got, 1);
        EXPECT_EQ(in[0], 'x');
        // The passed write end is gone: its reader sees end of file.
        set_nonblocking(p[0]);
        char ch;
        EXPECT_EQ(read(p[0], &ch, 1), 0);
        close(p[0]);
        close(sv[0]);
        close(sv[1]);
    }
}

// Which of the descriptors 0..63 are open.
static void open_descriptors(bool* open)
{
    for (int fd = 0; fd < 64; fd++)
        open[fd] = fcntl(fd, F_GETFD, 0) >= 0;
}

// The descriptors a receive reported in its control data (an SCM_RIGHTS
// message at the start), at most 4.
static int reported_descriptors(const msghdr& m, const unsigned char* control, int* fds)
{
    cmsghdr h;
    if (m.msg_controllen < sizeof(h))
        return 0;
    memcpy(&h, control, sizeof(h));
    if (h.cmsg_level != SOL_SOCKET || h.cmsg_type != SCM_RIGHTS || h.cmsg_len < sizeof(h))
        return 0;
    unsigned len = h.cmsg_len < m.msg_controllen ? h.cmsg_len : m.msg_controllen;
    int n = int(len - sizeof(h)) / int(sizeof(int));
    n = n > 4 ? 4 : n;
    memcpy(fds, control + sizeof(h), n * sizeof(int));
    return n;
}

// Every descriptor a receive installs is one its control data reports:
// control messages of every length from a bare header to two descriptors,
// received into control areas of every size around them, on both kinds of
// socket, taken or peeked. The descriptor passed is a pipe's read end, twice.
TEST(every_descriptor_a_receive_installs_is_reported)
{
    static const unsigned sent_lengths[] = {13, 14, 15, 16, 17, 18, 19, 20};
    static const unsigned rooms[] = {0, 4, 11, 12, 13, 15, 16, 17, 19, 20, 24, 64};
    static const int types[] = {SOCK_STREAM, SOCK_DGRAM};
    int p[2];
    REQUIRE(pipe(p) == 0);
    struct stat pipe_st;
    REQUIRE(fstat(p[0], &pipe_st) == 0);
    int unreported = 0, cases = 0;
    for (int type : types)
        for (int peek = 0; peek < 2; peek++)
            for (unsigned sent : sent_lengths)
                for (unsigned room : rooms) {
                    int sv[2];
                    REQUIRE(socketpair(AF_UNIX, type, 0, sv) == 0);
                    char data = 'x';
                    iovec iov = {&data, 1};
                    unsigned char control[32] = {};
                    cmsghdr h = {sent, SOL_SOCKET, SCM_RIGHTS};
                    memcpy(control, &h, sizeof(h));
                    int twice[2] = {p[0], p[0]};
                    memcpy(control + sizeof(h), twice, sizeof(twice));
                    msghdr sm = {nullptr, 0, &iov, 1, control, (sent + 3) & ~3u, 0};
                    EXPECT_EQ(sendmsg(sv[0], &sm, 0), 1);
                    bool before[64], after[64];
                    open_descriptors(before);
                    unsigned char in[64] = {};
                    char got;
                    iovec riov = {&got, 1};
                    msghdr rm = {nullptr, 0, &riov, 1, room ? in : nullptr, room, 0};
                    long r = recvmsg(sv[1], &rm, peek ? MSG_PEEK : 0);
                    open_descriptors(after);
                    int fds[4];
                    int n = r >= 0 ? reported_descriptors(rm, in, fds) : 0;
                    for (int fd = 0; fd < 64; fd++) {
                        if (!after[fd] || before[fd])
                            continue;
                        bool reported = false;
                        for (int i = 0; i < n; i++)
                            reported |= fds[i] == fd;
                        struct stat st;
                        if (!reported && fstat(fd, &st) == 0 && st.st_ino == pipe_st.st_ino) {
                            unreported++;
                            printf("unix: %s%s, cmsg_len %u, room %u: descriptor %d not reported\n",
                                   type == SOCK_STREAM ? "stream" : "datagram", peek ? " peeked" : "", sent,
                                   room, fd);
                        }
                        close(fd);
                    }
                    cases++;
                    close(sv[0]);
                    close(sv[1]);
                }
    EXPECT_EQ(cases, 2 * 2 * 8 * 12);
    EXPECT_EQ(unreported, 0);
    close(p[0]);
    close(p[1]);
}

// Two descriptors passed, the receiver's limit leaving room for one: the
// first is installed and reported, the message says it was cut short, and
// the second (the pipe's only write end) is closed.
static int receive_two_with_room_for_one(long fd)
{
    bool before[64], after[64];
    open_descriptors(before);
    int lowest = 0;
    while (lowest < 64 && before[lowest])
        lowest++;
    struct {
        long cur, max;
    } lim;
    if (sys(NR_sys_getrlimit, 7, &lim) != 0)
        return 1;
    lim.cur = lowest + 1;
    if (sys(NR_sys_setrlimit, 7, &lim) != 0)
        return 2;
    char got;
    iovec iov = {&got, 1};
    unsigned char in[64] = {};
    msghdr m = {nullptr, 0, &iov, 1, in, sizeof(in), 0};
    if (recvmsg(int(fd), &m, 0) != 1)
        return 3;
    if (!(m.msg_flags & MSG_CTRUNC))
        return 4;
    int fds[4];
    if (m.msg_controllen != CMSG_LEN(sizeof(int)) || reported_descriptors(m, in, fds) != 1 || fds[0] != lowest)
        return 5;
    open_descriptors(after);
    for (int i = 0; i < 64; i++)
        if (after[i] != (before[i] || i == lowest))
            return 6;
    // The read end came; with the write end closed, it reads end of file.
    set_nonblocking(lowest);
    return read(lowest, &got, 1) == 0 ? 0 : 7;
}

TEST(a_descriptor_limit_reached_midway_still_reports_what_was_installed)
{
    int p[2], sv[2];
    REQUIRE(pipe(p) == 0);
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    EXPECT_EQ(send_fds(sv[0], p, 2), 1);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(as_user(receive_two_with_room_for_one, sv[1], 1000, 1000), 0);
    close(sv[0]);
    close(sv[1]);
}

static int claim_identity(long pid_to_claim)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
        return 1;
    char data = 'i';
    iovec iov = {&data, 1};
    unsigned char control[CMSG_SPACE(sizeof(scm_creds))];
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_len = CMSG_LEN(sizeof(scm_creds));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_IDENTITY;
    scm_creds cred = {int(pid_to_claim ? pid_to_claim : getpid()), 500, 0};
    cred.gid = getgid();
    memcpy(CMSG_DATA(c), &cred, sizeof(cred));
    msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
    long r = sendmsg(sv[0], &m, 0);
    if (pid_to_claim)
        return r == -1 && errno == EPERM ? 0 : 2;
    if (r != 1)
        return 3;
    // The receiver sees the identity that was sent.
    int on = 1;
    setsockopt(sv[1], SOL_SOCKET, SO_RECVCREDS, &on, sizeof(on));
    unsigned char in[CMSG_SPACE(sizeof(scm_creds))];
    msghdr rm = {nullptr, 0, &iov, 1, in, sizeof(in), 0};
    if (recvmsg(sv[1], &rm, 0) != 1)
        return 4;
    scm_creds seen;
    memcpy(&seen, CMSG_DATA(reinterpret_cast<cmsghdr*>(in)), sizeof(seen));
    return seen.pid == getpid() && seen.uid == 500 ? 0 : 5;
}

TEST(a_process_cannot_claim_another_identity)
{
    EXPECT_EQ(as_user(claim_identity, 0), 0);
    EXPECT_EQ(as_user(claim_identity, 1), 0);
}

TEST(the_collector_frees_sockets_only_messages_hold)
{
    int before = proc_lines();
    int a[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, a) == 0);
    // Each end's descriptor travels to the other end.
    EXPECT_EQ(send_fds(a[0], &a[0], 1), 1);
    EXPECT_EQ(send_fds(a[1], &a[1], 1), 1);
    // One socket sent to itself.
    int self[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, self) == 0);
    EXPECT_EQ(send_fds(self[1], &self[0], 1), 1);
    close(self[1]);
    // A socket in flight but still open here is not collected.
    int kept[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, kept) == 0);
    EXPECT_EQ(send_fds(kept[1], &kept[0], 1), 1);

    EXPECT_EQ(proc_lines(), before + 5);
    // Closing a[0] leaves it held by a message on a[1], still open.
    close(a[0]);
    EXPECT_EQ(proc_lines(), before + 5);
    // The last descriptors outside messages go: those closes collect, and
    // only the kept pair is left.
    close(a[1]);
    close(self[0]);
    EXPECT_EQ(proc_lines(), before + 2);
    int extra = socket(AF_UNIX, SOCK_DGRAM, 0);
    close(extra);
    EXPECT_EQ(proc_lines(), before + 2);
    char buf[4];
    EXPECT_EQ(recv(kept[0], buf, sizeof(buf), MSG_NOWAIT), 1);
    close(kept[0]);
    close(kept[1]);
    EXPECT_EQ(proc_lines(), before);
}

// Socket pairs in a chain, each pair's two ends in flight on the pair
// before it: releasing the head releases every pair after it. Released by
// a close, and by a receive whose copy fails and so drops the message
// with the rest of the chain in it.
TEST(a_long_chain_of_sockets_in_flight_goes_at_once)
{
    constexpr int N = 100;
    for (int how = 0; how < 2; how++) {
        int before = proc_lines();
        int head[2], next[2];
        REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, next) == 0);
        for (int i = 1; i < N; i++) {
            REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, head) == 0);
            REQUIRE(send_fds(head[0], next, 2) == 1);
            close(next[0]);
            close(next[1]);
            next[0] = head[0];
            next[1] = head[1];
        }
        EXPECT_EQ(proc_lines(), before + 2 * N);
        if (how == 1) {
            // A receive into memory that is not there.
            iovec iov = {reinterpret_cast<void*>(16), 1};
            unsigned char control[CMSG_SPACE(2 * sizeof(int))];
            msghdr m = {nullptr, 0, &iov, 1, control, sizeof(control), 0};
            EXPECT_ERRNO(recvmsg(head[1], &m, 0), EFAULT);
            EXPECT_EQ(proc_lines(), before + 2);
        }
        close(head[0]);
        close(head[1]);
        EXPECT_EQ(proc_lines(), before);
    }
}

// A listener's own descriptor waiting on a connection it has not
// accepted: once every descriptor is closed, only that message holds the
// listener, and the listener holds the connection. Whichever end is
// closed first, with a name in the file system or an abstract one, with
// the connector's own descriptor in flight beside it or a second
// connection waiting, the last close collects them all.
TEST(the_collector_reaches_a_listeners_unaccepted_connections)
{
    struct {
        const char* name;
        bool connector_first;
        bool connector_too;
        bool second_connection;
    } cases[] = {
        {"\0unix-gc-listener", false, false, false}, {"\0unix-gc-listener", true, false, false},
        {"/tmp/unix-gc.sock", false, false, false},   {"/tmp/unix-gc.sock", true, false, false},
        {"\0unix-gc-listener", false, true, false},  {"\0unix-gc-listener", true, true, true},
    };
    for (auto& k : cases) {
        int before = proc_lines();
        sockaddr_un a;
        int len = unix_addr(&a, k.name, k.name[0] ? int(strlen(k.name)) + 1 : 17);
        unlink("/tmp/unix-gc.sock");
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        REQUIRE(bind(l, reinterpret_cast<sockaddr*>(&a), len) == 0);
        REQUIRE(listen(l, 2) == 0);
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        REQUIRE(connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0);
        int c2 = -1;
        if (k.second_connection) {
            c2 = socket(AF_UNIX, SOCK_STREAM, 0);
            REQUIRE(connect(c2, reinterpret_cast<sockaddr*>(&a), len) == 0);
        }
        int passed[2] = {l, c};
        EXPECT_EQ(send_fds(c, passed, k.connector_too ? 2 : 1), 1);
        // The listener, the connectors and the server sides waiting for
        // accept.
        EXPECT_EQ(proc_lines(), before + (k.second_connection ? 5 : 3));
        if (k.connector_first) {
            close(c);
            close(l);
        } else {
            close(l);
            close(c);
        }
        if (c2 >= 0)
            close(c2);
        EXPECT_EQ(proc_lines(), before);
    }
    unlink("/tmp/unix-gc.sock");
}

// The scratch disk: the mounts suite's small empty volume copied onto a
// RAM disk.
const char* const SCRATCH_DEV = "/dev/ram5";

static bool load_scratch_disk()
{
    vfs::sys(NR_sys_mknod, SCRATCH_DEV, 060600, (1 << 8) | 5);
    int in = open("/tests/mounts.d/vol.img", 0);
    int out = open(SCRATCH_DEV, 1);
    static char block[1024];
    long n = 0;
    while (in >= 0 && out >= 0 && (n = read(in, block, sizeof(block))) > 0 && write(out, block, n) == n)
        ;
    close(in);
    close(out);
    return in >= 0 && out >= 0 && n == 0;
}

// A release of some Unix socket: the collector runs.
static void collect()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
        close(sv[0]);
        close(sv[1]);
    }
}

// The same cycle with the listener's name on a mounted disk: once every
// descriptor is closed, in either order, nothing else has to be released
// before the disk can be unmounted.
TEST(a_listener_cycle_keeps_no_disk_busy)
{
    const char* dir = "/tmp/unix-gc-disk";
    mkdir(dir, 0755);
    REQUIRE(load_scratch_disk());
    for (int connector_first = 0; connector_first < 2; connector_first++) {
        REQUIRE(mount(SCRATCH_DEV, dir, "ext2", 0, nullptr) == 0);
        sockaddr_un a;
        int len = unix_addr(&a, "/tmp/unix-gc-disk/l.sock", 25);
        int l = socket(AF_UNIX, SOCK_STREAM, 0);
        REQUIRE(bind(l, reinterpret_cast<sockaddr*>(&a), len) == 0);
        REQUIRE(listen(l, 2) == 0);
        int c = socket(AF_UNIX, SOCK_STREAM, 0);
        REQUIRE(connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0);
        EXPECT_EQ(send_fds(c, &l, 1), 1);
        close(connector_first ? c : l);
        close(connector_first ? l : c);
        unlink("/tmp/unix-gc-disk/l.sock");
        int r = umount(dir);
        EXPECT_EQ(r, 0);
        if (r) {
            // Any release collects; the next case needs the disk again.
            collect();
            REQUIRE(umount(dir) == 0);
        }
    }
}

// Objects in use in a slab cache (the first number of its /proc/slabinfo
// line), -1 when the cache is not listed.
static long slab_in_use(const char* cache)
{
    static char text[8192];
    long n = read_file_text("/proc/slabinfo", text, sizeof(text) - 1);
    if (n <= 0)
        return -1;
    text[n] = 0;
    size_t len = strlen(cache);
    for (char* line = text; *line;) {
        if (!strncmp(line, cache, len) && line[len] == ' ') {
            line += len;
            while (*line == ' ')
                line++;
            return strtol(line, nullptr, 10);
        }
        char* end = strchr(line, '\n');
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

static int locks_listed()
{
    static char text[4096];
    long n = read_file_text("/proc/locks", text, sizeof(text));
    int lines = 0;
    for (long i = 0; i < n; i++)
        lines += text[i] == '\n';
    return lines;
}

enum self_send { PAIR, LISTENER, DATAGRAM };

// As user 1000 on the disk at /d: a socket's own descriptor, beside a
// flock'ed file of the disk, sent over that socket or over a connection
// to it; then every descriptor closed.
static int send_self_beside_a_locked_file(long how)
{
    int f = open("/d/r/locked", vfs::O_RDWR | vfs::O_CREAT, 0644);
    if (f < 0 || sys(NR_sys_flock, f, 1 /* shared */) != 0)
        return 1;
    int passed = -1, other = -1, sender = -1;
    sockaddr_un a;
    if (how == PAIR) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return 2;
        passed = sender = sv[0];
        other = sv[1];
    } else if (how == LISTENER) {
        // Sent over a connection the listener has not accepted yet.
        int len = unix_addr(&a, "/d/r/listener", 14);
        passed = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(passed, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(passed, 5) != 0)
            return 3;
        other = sender = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(other, reinterpret_cast<sockaddr*>(&a), len) != 0)
            return 4;
    } else {
        // Received by the socket it names.
        int len = unix_addr(&a, "/d/r/dgram", 11);
        passed = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (bind(passed, reinterpret_cast<sockaddr*>(&a), len) != 0)
            return 5;
        other = sender = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (connect(other, reinterpret_cast<sockaddr*>(&a), len) != 0)
            return 6;
    }
    int two[2] = {passed, f};
    if (send_fds(sender, two, 2) != 1)
        return 7;
    close(passed);
    close(other);
    close(f);
    return 0;
}

// Whatever way the socket's descriptor came to be held only by its own
// queue (directly or through a connection request its listener holds),
// once every descriptor is closed the collector frees the sockets and the
// file beside them: no sock is left, no lock, and the disk unmounts.
TEST(a_socket_sent_over_itself_beside_a_locked_file_is_collected)
{
    static const struct {
        self_send how;
        const char* name;
    } cases[] = {{PAIR, "pair"}, {LISTENER, "listener"}, {DATAGRAM, "datagram"}};
    mkdir("/d", 0755);
    REQUIRE(load_scratch_disk());
    // Socks of earlier tests still waiting for their timers go first: the
    // count must stand still before it can be compared.
    long socks = slab_in_use("sock");
    for (int still = 0, waited = 0; still < 2000 && waited < 15000; waited += 100) {
        nap(100);
        long now = slab_in_use("sock");
        still = now == socks ? still + 100 : 0;
        socks = now;
    }
    for (auto& k : cases) {
        REQUIRE(mount(SCRATCH_DEV, "/d", "ext2", 0, nullptr) == 0);
        mkdir("/d/r", 0777);
        chmod("/d/r", 0777);
        socks = slab_in_use("sock");
        int locks = locks_listed();
        EXPECT_TRUE(socks > 0);
        int status = as_user(send_self_beside_a_locked_file, k.how, 1000, 1000);
        EXPECT_EQ(status, 0);
        // One release collects; socks still referenced then are freed
        // by their timers, the last within a second.
        collect();
        long now = slab_in_use("sock");
        for (int waited = 0; waited < 12000 && (now > socks || locks_listed() > locks); waited += 100) {
            nap(100);
            now = slab_in_use("sock");
        }
        if (now > socks || locks_listed() > locks)
            printf("unix: %s: sock %ld -> %ld, locks %d -> %d\n", k.name, socks, now, locks, locks_listed());
        EXPECT_TRUE(now <= socks);
        EXPECT_EQ(locks_listed(), locks);
        unlink("/d/r/listener");
        unlink("/d/r/dgram");
        unlink("/d/r/locked");
        rmdir("/d/r");
        int r = umount("/d");
        EXPECT_EQ(r, 0);
        if (r) {
            // The next case needs the disk again.
            collect();
            REQUIRE(umount("/d") == 0);
        }
    }
    rmdir("/d");
}

static int write_after_shutdown(long fd)
{
    write(int(fd), "x", 1);
    return 0;
}

TEST(shutdown_and_broken_pipes)
{
    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    EXPECT_EQ(shutdown(sv[0], 3), 0);  // does nothing
    EXPECT_EQ(write(sv[0], "ok", 2), 2);
    EXPECT_EQ(shutdown(sv[0], 1), 0);
    EXPECT_ERRNO(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
    pid_t pid = fork();
    if (pid == 0)
        _exit(write_after_shutdown(sv[0]));
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status & 0x7f, SIGPIPE_NUMBER);
    // The peer reads what was sent, then end of file.
    char buf[4];
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 2);
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), 0);
    // Writing to a closed peer breaks the pipe too.
    close(sv[1]);
    EXPECT_ERRNO(send(sv[0], "x", 1, MSG_NOSIGNAL), EPIPE);
    close(sv[0]);

    // Unconnected sockets have no peer to send to.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_ERRNO(send(s, "x", 1, 0), ENOTCONN);
    sockaddr_un peer;
    int plen = sizeof(peer);
    EXPECT_ERRNO(getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen), ENOTCONN);
    EXPECT_ERRNO(send(s, "x", 1, MSG_OOB), EOPNOTSUPP);
    close(s);
}

TEST(proc_net_unix_text)
{
    static char text[16384];
    long n = read_file_text("/proc/net/unix", text, sizeof(text) - 1);
    REQUIRE(n > 0);
    text[n] = 0;
    const char header[] = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    EXPECT_TRUE(memcmp(text, header, sizeof(header) - 1) == 0);
    // A listening socket's line: flags with "accepting", type 1, state 1.
    sockaddr_un a;
    int alen = unix_addr(&a, "\0procline", 9);
    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    REQUIRE(bind(srv, reinterpret_cast<sockaddr*>(&a), alen) == 0);
    EXPECT_EQ(listen(srv, 5), 0);
    struct stat st;
    EXPECT_EQ(fstat(srv, &st), 0);
    char tail[80];
    snprintf(tail, sizeof(tail), ": 00000000 00000000 00010000 0001 01 %5ld @procline", long(st.st_ino));
    bool found = false;
    proc_lines(tail, &found);
    EXPECT_TRUE(found);

    // Read a few bytes at a time, the text is the same: every window
    // starts where the last one ended.
    static int many[100];
    for (int& fd : many)
        fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    static char whole[16384], pieces[16384];
    long total = read_file_text("/proc/net/unix", whole, sizeof(whole));
    int fd = open("/proc/net/unix", 0);
    long got = 0;
    for (;;) {
        long r = read(fd, pieces + got, 7);
        if (r <= 0)
            break;
        got += r;
    }
    close(fd);
    EXPECT_TRUE(total > 4096);  // more than one page
    EXPECT_EQ(got, total);
    EXPECT_TRUE(memcmp(whole, pieces, total) == 0);
    for (int s : many)
        close(s);
    close(srv);
}

TEST(filters_attach_within_option_memory)
{
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    static filter_insn insns[1279];
    for (auto& i : insns)
        i = {0x06, 0, 0, 0xffff};  // return: keep everything
    filter_prog prog = {1279, insns};
    EXPECT_ERRNO(setsockopt(s, SOL_SOCKET, SO_FILTERATTACH, &prog, sizeof(prog)), ENOMEM);
    prog.len = 1278;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_FILTERATTACH, &prog, sizeof(prog)), 0);
    int zero = 0;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_FILTERDETACH, &zero, sizeof(zero)), 0);
    prog.len = 1;
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_FILTERATTACH, &prog, sizeof(prog)), 0);
    // A bad program is refused and the attached one stays: one detach
    // succeeds, the next finds nothing.
    filter_insn bad[2] = {{0x06, 0, 0, 0}, {0x00, 0, 0, 1}};
    filter_prog badprog = {2, bad};
    EXPECT_ERRNO(setsockopt(s, SOL_SOCKET, SO_FILTERATTACH, &badprog, sizeof(badprog)), EINVAL);
    filter_insn past_end[2] = {{0x05, 0, 0, 1}, {0x06, 0, 0, 0}};
    badprog.insns = past_end;
    EXPECT_ERRNO(setsockopt(s, SOL_SOCKET, SO_FILTERATTACH, &badprog, sizeof(badprog)), EINVAL);
    EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_FILTERDETACH, &zero, sizeof(zero)), 0);
    EXPECT_ERRNO(setsockopt(s, SOL_SOCKET, SO_FILTERDETACH, &zero, sizeof(zero)), ENOENT);
    close(s);
}

// What the socket layer does for every family, seen through this one.
TEST(the_socket_layer_through_a_unix_socket)
{
    EXPECT_ERRNO(socket(AF_UNIX, 6, 0), EINVAL);
    EXPECT_ERRNO(socket(AF_UNIX, SOCK_DGRAM, -1), EINVAL);

    int sv[2];
    REQUIRE(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    // A name longer than the room: the bytes that fit, the full length.
    sockaddr_un a;
    int alen = unix_addr(&a, "\0layer!", 8);
    EXPECT_EQ(bind(sv[0], reinterpret_cast<sockaddr*>(&a), alen), 0);
    char four[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    int len = 4;
    EXPECT_EQ(getsockname(sv[0], reinterpret_cast<sockaddr*>(four), &len), 0);
    EXPECT_EQ(len, alen);
    EXPECT_EQ(four[2], 0);
    EXPECT_EQ(four[3], 'l');
    EXPECT_EQ(four[4], 1);

    // Nine vectors are gathered; 1025 are refused.
    static char parts[9][3];
    iovec v[9];
    for (int i = 0; i < 9; i++) {
        memset(parts[i], 'a' + i, 3);
        v[i] = {parts[i], 3};
    }
    msghdr m = {nullptr, 0, v, 9, nullptr, 0, 0};
    EXPECT_EQ(sendmsg(sv[0], &m, 0), 27);
    char in[32] = {};
    EXPECT_EQ(recv(sv[1], in, sizeof(in), 0), 27);
    EXPECT_EQ(in[26], 'i');
    static iovec many[1025];
    for (auto& one : many)
        one = {parts[0], 1};
    m = {nullptr, 0, many, 1025, nullptr, 0, 0};
    EXPECT_ERRNO(sendmsg(sv[0], &m, 0), EINVAL);

    // 32 control bytes (five descriptors) and 33 both pass them.
    int nulls[5];
    for (int& fd : nulls)
        fd = open("/dev/null", 2);
    static const unsigned rooms[] = {32, 33};
    for (unsigned room : rooms) {
        char data = 'c';
        iovec iov = {&data, 1};
        unsigned char control[36] = {};
        auto* c = reinterpret_cast<cmsghdr*>(control);
        c->cmsg_len = CMSG_LEN(sizeof(nulls));
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        memcpy(CMSG_DATA(c), nulls, sizeof(nulls));
        msghdr sm = {nullptr, 0, &iov, 1, control, room, 0};
        EXPECT_EQ(sendmsg(sv[0], &sm, 0), 1);
        unsigned char back[36] = {};
        msghdr rm = {nullptr, 0, &iov, 1, back, sizeof(back), 0};
        EXPECT_EQ(recvmsg(sv[1], &rm, 0), 1);
        auto* rc = reinterpret_cast<cmsghdr*>(back);
        EXPECT_EQ(rc->cmsg_len, CMSG_LEN(sizeof(nulls)));
        int got[5];
        memcpy(got, CMSG_DATA(rc), sizeof(got));
        for (int fd : got)
            EXPECT_EQ(close(fd), 0);
    }
    for (int fd : nulls)
        close(fd);

    // Credentials wanted without a control buffer: cut short.
    int on = 1;
    EXPECT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_RECVCREDS, &on, sizeof(on)), 0);
    EXPECT_EQ(send(sv[0], "k", 1, 0), 1);
    char ch;
    iovec iov = {&ch, 1};
    msghdr rm = {nullptr, 0, &iov, 1, nullptr, 0, 0};
    // A read of 0 bytes does not take the datagram.
    EXPECT_EQ(read(sv[1], &ch, 0), 0);
    EXPECT_EQ(recvmsg(sv[1], &rm, 0), 1);
    EXPECT_TRUE(rm.msg_flags & MSG_CTRUNC);
    EXPECT_ERRNO(lseek(sv[1], 0, 0), ESPIPE);
    close(sv[0]);
    close(sv[1]);
}

int main(int, char**, char**)
{
    mount("proc", "/proc", "proc", 0, nullptr);  // or it is there already
    return run_tests() ? 1 : 0;
}
