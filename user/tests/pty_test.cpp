// Pseudo-terminals from user space: BSD pairs on their fixed nodes, Unix98
// pairs handed out by /dev/ptmx with their slave nodes in the pty file
// system (locking, numbering, owners and modes per mount, removal when the
// master closes), data and settings across a pair, packet mode, flow
// control limits, poll, and a job-control session on a slave.
// Runs as the superuser (from /etc/tests); leaves nothing mounted or open.
#include "vfs_common.h"
#include <uapi/signal.h>
#include <uapi/stat.h>
#include <uapi/termios.h>

namespace {

using vfs::nap;
using vfs::O_RDWR;
using vfs::sys;

constexpr int O_NOCTTY = 0x100, O_NONBLOCK = 0x800;
constexpr int EIO_ = 5, ENOENT_ = 2, EACCES_ = 13, EAGAIN_ = 11;
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000ul;
constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLHUP = 0x10;
constexpr char PTS[] = "/dev/pts";
constexpr char PTS2[] = "/tmp/pts2";

struct pollrec {
    int fd;
    short events;
    short revents;
};

long poll_one(int fd, short events)
{
    pollrec p = {fd, events, 0};
    long r = sys(NR_sys_poll, &p, 1, 0);
    return r < 0 ? r : p.revents;
}

long tio(int fd, unsigned cmd, const void* arg) { return sys(NR_sys_ioctl, fd, cmd, arg); }
long tio(int fd, unsigned cmd, long arg) { return sys(NR_sys_ioctl, fd, cmd, arg); }

long mount_pts(const char* dir, const char* options)
{
    return sys(NR_sys_mount, "none", dir, "devpts", MS_MGC_VAL, options);
}

// The pty file system on /dev/pts for the case's lifetime.
struct pts_mount {
    long result;
    explicit pts_mount(const char* options = nullptr) : result(mount_pts(PTS, options)) {}
    ~pts_mount()
    {
        if (!result)
            sys(NR_sys_umount, PTS);
    }
};

// A Unix98 pair: the master from /dev/ptmx, its number, the slave's path.
struct unix98 {
    int master = -1;
    int number = -1;
    char path[32] = {};

    unix98()
    {
        master = int(sys(NR_sys_open, "/dev/ptmx", O_RDWR));
        if (master < 0)
            return;
        tio(master, TIOCGPTN, &number);
        snprintf(path, sizeof(path), "/dev/pts/%d", number);
    }
    void unlock()
    {
        int zero = 0;
        tio(master, TIOCSPTLCK, &zero);
    }
    int unlock_and_open(int flags = O_RDWR | O_NOCTTY)
    {
        unlock();
        return int(sys(NR_sys_open, path, flags));
    }
    void close_master()
    {
        if (master >= 0)
            sys(NR_sys_close, master);
        master = -1;
    }
    ~unix98() { close_master(); }
};

// Raw settings on a slave: no echo, no input or output processing.
void make_raw(int fd, bool canonical = false)
{
    termios t{};
    tio(fd, TCGETS, &t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = canonical ? ICANON : 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tio(fd, TCSETS, &t);
}

// BSD pair n: master and slave (not as controlling terminal).
bool open_bsd(int n, int* m, int* s)
{
    char master[16], slave[16];
    snprintf(master, sizeof(master), "/dev/ptyp%d", n);
    snprintf(slave, sizeof(slave), "/dev/ttyp%d", n);
    *m = int(sys(NR_sys_open, master, O_RDWR));
    *s = *m < 0 ? -1 : int(sys(NR_sys_open, slave, O_RDWR | O_NOCTTY));
    return *m >= 0 && *s >= 0;
}

void close_pair(int m, int s)
{
    sys(NR_sys_close, s);
    sys(NR_sys_close, m);
}

long read_some(int fd, char* buf, long n) { return sys(NR_sys_read, fd, buf, n); }
long write_text(int fd, const char* s) { return sys(NR_sys_write, fd, s, strlen(s)); }

bool read_is(int fd, const char* want)
{
    char buf[128] = {};
    long n = read_some(fd, buf, sizeof(buf) - 1);
    if (n != long(strlen(want)) || memcmp(buf, want, size_t(n))) {
        printf("read %ld bytes \"%s\", wanted \"%s\"\n", n, n > 0 ? buf : "", want);
        return false;
    }
    return true;
}

}  // namespace

// BSD pairs need no mount: data both ways through the slave's discipline
// (echo and output processing on the slave, none on the master), and a
// master opens only once.
TEST(bsd_pair_both_ways)
{
    int m, s;
    REQUIRE(open_bsd(1, &m, &s));
    EXPECT_EQ(sys(NR_sys_open, "/dev/ptyp1", O_RDWR), -EIO_);
    EXPECT_EQ(write_text(m, "hello\r"), 6);
    EXPECT_TRUE(read_is(s, "hello\n"));   // ICRNL on the slave
    EXPECT_TRUE(read_is(m, "hello\r\n"));  // its echo, ONLCR applied
    EXPECT_EQ(write_text(s, "out\n"), 4);
    EXPECT_TRUE(read_is(m, "out\r\n"));
    // Nothing else queued either way.
    EXPECT_EQ(poll_one(m, POLLIN) & POLLIN, 0);
    EXPECT_EQ(poll_one(s, POLLIN) & POLLIN, 0);
    EXPECT_EQ(poll_one(s, POLLOUT), POLLOUT);
    write_text(s, "x");
    EXPECT_EQ(poll_one(m, POLLIN), POLLIN);
    close_pair(m, s);
    // The pair was freed: both ends open again.
    m = int(sys(NR_sys_open, "/dev/ptyp1", O_RDWR));
    EXPECT_TRUE(m >= 0);
    sys(NR_sys_close, m);
}

// ptmx hands out the lowest free pair, locked until the master unlocks it;
// the slave opens only while its master is open once.
TEST(ptmx_numbers_and_lock)
{
    pts_mount mnt;
    REQUIRE(mnt.result == 0);
    unix98 a, b;
    REQUIRE(a.master >= 0 && b.master >= 0);
    EXPECT_EQ(a.number, 0);
    EXPECT_EQ(b.number, 1);
    EXPECT_EQ(sys(NR_sys_open, a.path, O_RDWR | O_NOCTTY), -EIO_);
    int one = 1;
    EXPECT_EQ(tio(a.master, TIOCSPTLCK, &one), 0);
    int s = a.unlock_and_open();
    EXPECT_TRUE(s >= 0);
    // The slave opens more than once; the lock only guards its opening.
    int s2 = int(sys(NR_sys_open, a.path, O_RDWR | O_NOCTTY));
    EXPECT_TRUE(s2 >= 0);
    EXPECT_EQ(write_text(a.master, "z\n"), 2);
    EXPECT_TRUE(read_is(s2, "z\n"));
    // The slave end knows no pair number.
    int n = -1;
    EXPECT_TRUE(tio(s, TIOCGPTN, &n) < 0);
    sys(NR_sys_close, s2);
    sys(NR_sys_close, s);
}

// All 256 masters busy: the next ptmx open fails; one closed: it is free.
TEST(ptmx_exhausted)
{
    pts_mount mnt;
    static int fds[256];
    int opened = 0;
    for (; opened < 256; opened++) {
        fds[opened] = int(sys(NR_sys_open, "/dev/ptmx", O_RDWR));
        if (fds[opened] < 0)
            break;
    }
    EXPECT_EQ(opened, 256);
    EXPECT_EQ(sys(NR_sys_open, "/dev/ptmx", O_RDWR), -EIO_);
    if (opened == 256) {
        sys(NR_sys_close, fds[200]);
        int fd = int(sys(NR_sys_open, "/dev/ptmx", O_RDWR));
        int n = -1;
        tio(fd, TIOCGPTN, &n);
        EXPECT_EQ(n, 200);
        fds[200] = fd;
    }
    for (int i = 0; i < opened; i++)
        sys(NR_sys_close, fds[i]);
}

// Closing the master hangs the slave up at once: reads give end of file,
// writes EIO, poll reports the hang-up, and the node leaves every mount,
// also where its name was looked up before.
TEST(master_close_hangs_up_slave)
{
    pts_mount mnt;
    REQUIRE(mnt.result == 0);
    sys(NR_sys_mkdir, PTS2, 0755);
    REQUIRE(mount_pts(PTS2, nullptr) == 0);
    int s;
    char path2[32];
    {
        unix98 p;
        REQUIRE(p.master >= 0);
        s = p.unlock_and_open();
        REQUIRE(s >= 0);
        snprintf(path2, sizeof(path2), "%s/%d", PTS2, p.number);
        struct stat st {};
        EXPECT_EQ(sys(NR_sys_newstat, p.path, &st), 0);
        EXPECT_EQ(sys(NR_sys_newstat, path2, &st), 0);
        write_text(p.master, "pending");
    }
    char buf[16];
    EXPECT_EQ(read_some(s, buf, sizeof(buf)), 0);
    EXPECT_EQ(write_text(s, "x"), -EIO_);
    EXPECT_EQ(poll_one(s, POLLIN | POLLOUT) & POLLHUP, POLLHUP);
    struct stat st {};
    EXPECT_EQ(sys(NR_sys_newstat, "/dev/pts/0", &st), -ENOENT_);
    EXPECT_EQ(sys(NR_sys_newstat, path2, &st), -ENOENT_);
    // While the hung-up slave is held, ptmx passes its number over.
    {
        unix98 q;
        EXPECT_TRUE(q.master >= 0);
        EXPECT_EQ(q.number, 1);
    }
    sys(NR_sys_close, s);
    // Once it is closed the number is free again.
    {
        unix98 q;
        EXPECT_EQ(q.number, 0);
    }
    EXPECT_EQ(sys(NR_sys_umount, PTS2), 0);
}

// Each mount gives the nodes its own owner, group and mode; the opener
// owns them where no owner was asked for. Bad options refuse the mount.
TEST(mount_options_per_instance)
{
    pts_mount mnt("mode=620,gid=5");
    REQUIRE(mnt.result == 0);
    sys(NR_sys_mkdir, PTS2, 0755);
    REQUIRE(mount_pts(PTS2, "uid=500") == 0);
    unix98 p;
    REQUIRE(p.master >= 0);
    char path2[32];
    snprintf(path2, sizeof(path2), "%s/%d", PTS2, p.number);
    struct stat a {}, b {};
    EXPECT_EQ(sys(NR_sys_newstat, p.path, &a), 0);
    EXPECT_EQ(a.st_mode, 020620);
    EXPECT_EQ(a.st_uid, 0);
    EXPECT_EQ(a.st_gid, 5);
    EXPECT_EQ(a.st_rdev, (136 << 8) | p.number);
    EXPECT_EQ(sys(NR_sys_newstat, path2, &b), 0);
    EXPECT_EQ(b.st_mode, 020600);
    EXPECT_EQ(b.st_uid, 500);
    EXPECT_EQ(b.st_gid, 0);
    // The listing shows the node in both.
    const char* dirs[] = {PTS, PTS2};
    for (const char* dir : dirs) {
        long fd = sys(NR_sys_open, dir, vfs::O_RDONLY | vfs::O_DIRECTORY);
        char buf[512];
        long n = sys(NR_sys_getdents, fd, buf, sizeof(buf));
        EXPECT_TRUE(n > 0);
        bool found = false;
        for (long off = 0; off < n;) {
            dirent_record* d = reinterpret_cast<dirent_record*>(buf + off);
            if (!strcmp(d->d_name, "0"))
                found = true;
            off += d->d_reclen;
        }
        EXPECT_TRUE(found);
        sys(NR_sys_close, fd);
    }
    // Names that are no slave number find nothing.
    const char* bad_names[] = {"/dev/pts/00", "/dev/pts/+0", "/dev/pts/256", "/dev/pts/x"};
    for (const char* name : bad_names) {
        struct stat st {};
        EXPECT_EQ(sys(NR_sys_newstat, name, &st), -ENOENT_);
    }
    // A later mount does not show the pair opened before it.
    EXPECT_EQ(sys(NR_sys_umount, PTS2), 0);
    EXPECT_EQ(mount_pts(PTS2, nullptr), 0);
    EXPECT_EQ(sys(NR_sys_newstat, path2, &b), -ENOENT_);
    EXPECT_EQ(sys(NR_sys_umount, PTS2), 0);
    EXPECT_TRUE(mount_pts(PTS2, "mode=6x0") < 0);
    EXPECT_TRUE(mount_pts(PTS2, "size=3") < 0);
}

// The node's mode guards the slave: on a "mode=620,gid=5" mount another
// user may only write to it, and only from group 5.
TEST(slave_node_permissions)
{
    pts_mount mnt("mode=620,gid=5");
    REQUIRE(mnt.result == 0);
    unix98 p;
    REQUIRE(p.master >= 0);
    p.unlock();
    constexpr int O_WRONLY = 1;
    struct {
        int gid, flags;
        long result;
    } cases[] = {{5, O_RDWR, -EACCES_}, {5, O_WRONLY, 0}, {6, O_WRONLY, -EACCES_}};
    for (const auto& c : cases) {
        long pid = sys(NR_sys_fork);
        if (pid == 0) {
            sys(NR_sys_setgid, c.gid);
            sys(NR_sys_setuid, 1000);
            long r = sys(NR_sys_open, p.path, c.flags | O_NOCTTY);
            sys(NR_sys_exit, r == c.result || (c.result == 0 && r >= 0) ? 0 : 1);
        }
        int status = -1;
        sys(NR_sys_wait4, pid, &status, 0, 0);
        EXPECT_EQ(status, 0);
    }
}

// The master takes a long line whole while the slave is canonical without
// a complete line; the slave's reader gets what its ring holds. The
// master reports nothing pending until half the ring is used.
TEST(flow_limits)
{
    int m, s;
    REQUIRE(open_bsd(2, &m, &s));
    make_raw(s, true);
    static char big[10000];
    memset(big, 'a', sizeof(big));
    EXPECT_EQ(sys(NR_sys_write, m, big, sizeof(big)), long(sizeof(big)));
    make_raw(s, false);
    static char got[10000];
    EXPECT_EQ(read_some(s, got, sizeof(got)), 4096);
    sys(NR_sys_fcntl, s, 4, O_NONBLOCK);
    EXPECT_EQ(read_some(s, got, sizeof(got)), -EAGAIN_);

    int queued = -1;
    EXPECT_EQ(sys(NR_sys_write, m, big, 2047), 2047);
    EXPECT_EQ(tio(m, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(sys(NR_sys_write, m, big, 1), 1);
    EXPECT_EQ(tio(m, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 2048);
    EXPECT_EQ(tio(s, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);  // nothing from the slave waits in the master
    // A non-canonical slave takes no more than its ring: the master's
    // non-blocking write stops there.
    sys(NR_sys_fcntl, m, 4, O_NONBLOCK);
    EXPECT_EQ(sys(NR_sys_write, m, big, sizeof(big)), 4095 - 2048);
    EXPECT_EQ(sys(NR_sys_write, m, big, 1), -EAGAIN_);
    EXPECT_EQ(poll_one(m, POLLOUT) & POLLOUT, 0);
    EXPECT_EQ(read_some(s, got, sizeof(got)), 4095);
    EXPECT_EQ(poll_one(m, POLLOUT), POLLOUT);
    close_pair(m, s);
}

// The console diverted to a master (TIOCCONS): a console write fills the
// slave's ring, where nobody reads, and sleeps on the master's write queue
// holding no file of the pair. The master's last close wakes it; it must
// leave then, and the close end, instead of waking it again and again for
// ever. The closer and the writer are a group of their own, killed if the
// close has not ended in 10 s. (A close that never ends prints at every
// pass, which holds the clock back so far that the guest run as a whole
// times out instead.)
TEST(diverted_console_writer_leaves_at_the_masters_last_close)
{
    pts_mount mnt;
    REQUIRE(mnt.result == 0);
    int go[2];
    REQUIRE(sys(NR_sys_pipe, go) == 0);
    int closer = fork();
    if (closer == 0) {
        sys(NR_sys_setpgid, 0, 0);
        sys(NR_sys_close, go[1]);
        unix98 p;
        if (p.master < 0 || tio(p.master, TIOCCONS, 0L) != 0)
            _exit(2);
        int writer = fork();
        if (writer == 0) {
            p.close_master();
            long fd = sys(NR_sys_open, "/dev/console", O_RDWR | O_NOCTTY);
            static char lines[16384];
            for (unsigned i = 0; i < sizeof(lines); i++)
                lines[i] = i % 64 == 63 ? '\n' : 'x';
            // One call only: once the diversion has ended, another would
            // reach the real console.
            long n = sys(NR_sys_write, fd, lines, sizeof(lines));
            _exit(n > 0 && n < long(sizeof(lines)) ? 0 : 3);
        }
        char byte;
        sys(NR_sys_read, go[0], &byte, 1);
        p.close_master();
        int status = -1;
        sys(NR_sys_wait4, writer, &status, 0, 0);
        _exit(status == 0 ? 0 : 4);
    }
    REQUIRE(closer > 0);
    sys(NR_sys_close, go[0]);
    nap(500);  // the writer fills the slave's ring and sleeps
    sys(NR_sys_write, go[1], "c", 1);
    sys(NR_sys_close, go[1]);
    int status = -1;
    long done = 0;
    for (int wait = 0; wait < 200 && done == 0; wait++) {
        nap(50);
        done = sys(NR_sys_wait4, closer, &status, 1, 0);
    }
    if (done == 0) {
        printf("  the master's last close did not end\n");
        sys(NR_sys_kill, -closer, SIGKILL);
        sys(NR_sys_wait4, closer, &status, 0, 0);
    }
    EXPECT_EQ(done, closer);
    EXPECT_EQ(status, 0);
}

// Whether a write to the console reached a master. The probe is looked for
// among whatever the master has: init relays this suite's output to the
// console from a pipe, so a line printed earlier can reach the console, and
// with it the pair, while a diversion stands. Those other bytes are kept to
// go to the console once no pair holds it, so the log loses nothing.
char relayed[4096];
unsigned relayed_len;

bool console_reaches(int console, int master)
{
    static const char probe[] = "pty: console write while diversions are tried";
    static const char line[] = "pty: console write while diversions are tried\n";
    sys(NR_sys_write, console, line, sizeof(line) - 1);
    sys(NR_sys_fcntl, master, 4, O_NONBLOCK);
    static char got[2048];
    unsigned n = 0;
    for (long r; n < sizeof(got) - 1 && (r = read_some(master, got + n, long(sizeof(got) - 1 - n))) > 0;)
        n += unsigned(r);
    got[n] = 0;
    char* at = strstr(got, probe);
    char* rest = at ? at + sizeof(probe) - 1 : got + n;
    if (at && rest[0] == '\r' && rest[1] == '\n')
        rest += 2;
    // What is not the probe goes back to the console later.
    for (char* p = got; p < got + n && relayed_len < sizeof(relayed); p++)
        if (!at || p < at || p >= rest)
            relayed[relayed_len++] = *p;
    return at != nullptr;
}

void pass_relayed_on(int console)
{
    if (relayed_len)
        sys(NR_sys_write, console, relayed, relayed_len);
    relayed_len = 0;
}

// A pair whose slave is open, to take the console with TIOCCONS.
struct slave_pair : unix98 {
    int slave = -1;
    slave_pair() { slave = master < 0 ? -1 : unlock_and_open(); }
    ~slave_pair() { sys(NR_sys_close, slave); }
};

// TIOCCONS on /dev/console or /dev/tty0 is the administrator's way back
// from a diversion: those nodes open the console's (or a virtual
// console's) own terminal, which must not be taken for a pty to divert
// to. Afterwards a console write stays off the pty and another pair can
// take the console; with no diversion the call diverts nothing, and a pair
// can still take the console. The results are judged only once every pair
// is closed: a failed check printed while the console goes to a pair would
// be lost in it.
TEST(console_nodes_end_a_diversion)
{
    pts_mount mnt;
    REQUIRE(mnt.result == 0);
    int console = int(sys(NR_sys_open, "/dev/console", O_RDWR | O_NOCTTY));
    REQUIRE(console >= 0);
    static const char* const nodes[] = {"/dev/console", "/dev/tty0"};
    for (const char* node : nodes) {
        int fd = int(sys(NR_sys_open, node, O_RDWR | O_NOCTTY));
        EXPECT_TRUE(fd >= 0);
        if (fd < 0)
            continue;
        long first, undo, second, none, third, end;
        bool stray, second_reached, third_reached, left;
        {
            slave_pair a;
            first = tio(a.slave, TIOCCONS, 0L);
            undo = tio(fd, TIOCCONS, 0L);
            stray = console_reaches(console, a.master);
            slave_pair b;
            second = tio(b.slave, TIOCCONS, 0L);
            second_reached = console_reaches(console, b.master);
        }  // both pairs closed: any diversion to them ended
        none = tio(fd, TIOCCONS, 0L);
        {
            slave_pair c;
            third = tio(c.slave, TIOCCONS, 0L);
            third_reached = console_reaches(console, c.master);
            end = tio(fd, TIOCCONS, 0L);
            left = console_reaches(console, c.master);
        }
        pass_relayed_on(console);
        sys(NR_sys_close, fd);
        long failed = current_case_failures();
        EXPECT_EQ(first, 0);
        EXPECT_EQ(undo, 0);
        EXPECT_TRUE(!stray);
        EXPECT_EQ(second, 0);
        EXPECT_TRUE(second_reached);
        EXPECT_EQ(none, 0);
        EXPECT_EQ(third, 0);
        EXPECT_TRUE(third_reached);
        EXPECT_EQ(end, 0);
        EXPECT_TRUE(!left);
        if (current_case_failures() != failed)
            printf("  (TIOCCONS on %s)\n", node);
    }
    sys(NR_sys_close, console);
}

// Whatever the slave's settings ask for, its characters stay 8 bits wide
// without parity and with the receiver on.
TEST(slave_keeps_cs8_and_cread)
{
    int m, s;
    REQUIRE(open_bsd(3, &m, &s));
    termios t{};
    EXPECT_EQ(tio(s, TCGETS, &t), 0);
    EXPECT_EQ(t.c_cflag & (CSIZE | CREAD | PARENB), CS8 | CREAD);
    t.c_cflag = (t.c_cflag & ~(CSIZE | CREAD)) | CS7 | PARENB;
    EXPECT_EQ(tio(s, TCSETS, &t), 0);
    termios back{};
    EXPECT_EQ(tio(s, TCGETS, &back), 0);
    EXPECT_EQ(back.c_cflag & (CSIZE | CREAD | PARENB), CS8 | CREAD);
    // The master's settings requests are the slave's.
    EXPECT_EQ(tio(m, TCGETS, &back), 0);
    EXPECT_EQ(back.c_cflag & (CSIZE | CREAD | PARENB), CS8 | CREAD);
    close_pair(m, s);
    // The pair was freed: the slave's settings start afresh.
    REQUIRE(open_bsd(3, &m, &s));
    termios fresh{};
    tio(s, TCGETS, &fresh);
    EXPECT_TRUE(fresh.c_lflag & ICANON);
    close_pair(m, s);
}

// In packet mode the master reads a status byte for flushes and stops of
// the slave's output, and a zero byte before data.
TEST(packet_mode)
{
    int m, s;
    REQUIRE(open_bsd(0, &m, &s));
    make_raw(s);
    int on = 1;
    EXPECT_EQ(tio(m, TIOCPKT, &on), 0);
    EXPECT_EQ(poll_one(m, POLLIN | POLLPRI), 0);
    char buf[16];
    EXPECT_EQ(tio(s, TCFLSH, TCOFLUSH), 0);
    EXPECT_EQ(poll_one(m, POLLIN | POLLPRI), POLLIN | POLLPRI);
    EXPECT_EQ(read_some(m, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], TIOCPKT_FLUSHWRITE);
    EXPECT_EQ(tio(s, TCFLSH, TCIFLUSH), 0);
    EXPECT_EQ(read_some(m, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], TIOCPKT_FLUSHREAD);
    EXPECT_EQ(tio(s, TCXONC, TCOOFF), 0);
    EXPECT_EQ(read_some(m, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], TIOCPKT_STOP);
    EXPECT_EQ(tio(s, TCXONC, TCOON), 0);
    EXPECT_EQ(read_some(m, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], TIOCPKT_START);
    EXPECT_EQ(write_text(s, "ab"), 2);
    EXPECT_EQ(read_some(m, buf, sizeof(buf)), 3);
    EXPECT_EQ(memcmp(buf, "\0ab", 3), 0);
    close_pair(m, s);
}

// A packet-mode read into an address the kernel refuses reports the fault
// and hands nothing over: the status byte and the data wait for a good read.
TEST(packet_mode_read_into_a_refused_address)
{
    int m, s;
    REQUIRE(open_bsd(0, &m, &s));
    make_raw(s);
    int on = 1;
    EXPECT_EQ(tio(m, TIOCPKT, &on), 0);
    char* refused[] = {reinterpret_cast<char*>(16), reinterpret_cast<char*>(0xC0001000ul)};
    char buf[16];
    for (char* bad : refused) {
        EXPECT_EQ(tio(s, TCFLSH, TCOFLUSH), 0);
        EXPECT_EQ(sys(NR_sys_read, m, bad, 8), -EFAULT);
        EXPECT_EQ(read_some(m, buf, sizeof(buf)), 1);
        EXPECT_EQ(buf[0], TIOCPKT_FLUSHWRITE);
        EXPECT_EQ(write_text(s, "ab"), 2);
        EXPECT_EQ(sys(NR_sys_read, m, bad, 8), -EFAULT);
        EXPECT_EQ(read_some(m, buf, sizeof(buf)), 3);
        EXPECT_EQ(memcmp(buf, "\0ab", 3), 0);
    }
    close_pair(m, s);
}

namespace {

volatile int winches;
void on_winch(int) { winches = winches + 1; }

// The session's side: the leader S takes the slave as its controlling
// terminal and reports each stage over the pipe; a failed check exits
// with the stage's number.
[[noreturn]] void session_leader(const char* path, int report)
{
    auto fail = [](int stage) { sys(NR_sys_exit, stage); __builtin_unreachable(); };
    auto tell = [report](char c) { sys(NR_sys_write, report, &c, 1); };
    if (sys(NR_sys_setsid) < 0)
        fail(10);
    // Like a shell, the leader moves the foreground without being stopped.
    set_signal(SIGTTOU, 1);
    int t = int(sys(NR_sys_open, path, O_RDWR | O_NOCTTY));
    if (t < 0 || tio(t, TIOCSCTTY, 0L) != 0)
        fail(11);
    long me = sys(NR_sys_getpid);
    int fg = -1;
    if (tio(t, TIOCGPGRP, &fg) || fg != me)
        fail(12);
    // A child of its own group in the foreground.
    auto foreground_child = [&]() -> long {
        long c = sys(NR_sys_fork);
        if (c == 0) {
            sys(NR_sys_setpgid, 0, 0);
            for (;;)
                sys(NR_sys_pause);
        }
        sys(NR_sys_setpgid, c, c);
        tio(t, TIOCSPGRP, &c);
        return c;
    };
    int status = 0;
    long c = foreground_child();
    tell('c');  // the host side types ^C
    sys(NR_sys_wait4, c, &status, 0, 0);
    if ((status & 0x7F) != SIGINT)
        fail(13);
    c = foreground_child();
    tell('z');  // ^Z
    sys(NR_sys_wait4, c, &status, WUNTRACED, 0);
    if ((status & 0xFF) != 0x7F || ((status >> 8) & 0xFF) != SIGTSTP)
        fail(14);
    sys(NR_sys_kill, c, SIGKILL);
    sys(NR_sys_wait4, c, &status, 0, 0);
    tio(t, TIOCSPGRP, &me);
    // A reader in the background stops.
    long b = sys(NR_sys_fork);
    if (b == 0) {
        sys(NR_sys_setpgid, 0, 0);
        char ch;
        sys(NR_sys_read, t, &ch, 1);
        sys(NR_sys_exit, 0);
    }
    sys(NR_sys_setpgid, b, b);
    sys(NR_sys_wait4, b, &status, WUNTRACED, 0);
    if ((status & 0xFF) != 0x7F || ((status >> 8) & 0xFF) != SIGTTIN)
        fail(15);
    sys(NR_sys_kill, b, SIGKILL);
    sys(NR_sys_wait4, b, &status, 0, 0);
    set_signal(SIGWINCH, reinterpret_cast<unsigned long>(on_winch));
    tell('w');  // the window size changes
    for (int i = 0; i < 500 && !winches; i++)
        nap(10);
    if (winches != 1)
        fail(16);
    tell('h');  // the master closes
    for (int i = 0; i < 1000; i++)
        nap(10);
    sys(NR_sys_exit, 17);
    __builtin_unreachable();
}

}  // namespace

// A job-control session on a slave: ^C and ^Z signal the foreground group,
// a background reader stops, a window-size change reaches the foreground,
// and the master's close ends the session with a hang-up.
TEST(job_control_session)
{
    pts_mount mnt;
    REQUIRE(mnt.result == 0);
    unix98 p;
    REQUIRE(p.master >= 0);
    p.unlock();
    int fds[2];
    REQUIRE(sys(NR_sys_pipe, fds) == 0);
    long leader = sys(NR_sys_fork);
    if (leader == 0) {
        // Only the test holds the master: its close is the master's last.
        p.close_master();
        sys(NR_sys_close, fds[0]);
        session_leader(p.path, fds[1]);
    }
    sys(NR_sys_close, fds[1]);
    char stage;
    while (sys(NR_sys_read, fds[0], &stage, 1) == 1) {
        if (stage == 'c')
            write_text(p.master, "\x03");
        else if (stage == 'z')
            write_text(p.master, "\x1a");
        else if (stage == 'w') {
            winsize ws = {24, 100, 0, 0};
            EXPECT_EQ(tio(p.master, TIOCSWINSZ, &ws), 0);
            // The same size again sends nothing.
            EXPECT_EQ(tio(p.master, TIOCSWINSZ, &ws), 0);
        } else if (stage == 'h')
            p.close_master();
    }
    int status = -1;
    sys(NR_sys_wait4, leader, &status, 0, 0);
    EXPECT_EQ(status, SIGHUP);  // killed by the hang-up
    sys(NR_sys_close, fds[0]);
}

int main(int, char**, char**)
{
    return run_tests();
}
