// The guest half of the scripted pseudo-terminal exchanges: each sets the
// slave's flags on a fresh BSD pair, types its chunks into the master, lets
// the slave write its text and prints one transcript line (what the master
// read back after each chunk and after the slave's text, then each read of
// the slave), in the form tests/guest/pty_transcripts.py compares with the
// build machine's own pair. Started as the first program, it restarts the
// machine at the end.
#include "vemox.h"
#include "syscall.h"
#include <uapi/reboot.h>
#include <uapi/termios.h>

namespace {

constexpr int O_RDWR = 2, O_NOCTTY = 0x100, O_NONBLOCK = 0x800;
constexpr int MAX_CHUNKS = 4;

struct bytes {
    const char* p;
    int n;
};

struct exchange {
    const char* name;
    unsigned iflag, oflag, lflag;
    int nchunks;
    bytes chunks[MAX_CHUNKS];
    bytes out;
};

#include "pty_exchanges.h"

long sys(long n, long a = 0, long b = 0, long c = 0) { return __syscall(n, a, b, c); }

void nap_ms(long ms)
{
    timespec t = {0, ms * 1000000};
    nanosleep(&t, nullptr);
}

// Everything the master has to read, after a moment for the peer.
int drain(int fd, char* buf, int room)
{
    int n = 0;
    for (;;) {
        nap_ms(20);
        long r = sys(NR_sys_read, fd, long(buf + n), room - n);
        if (r <= 0)
            return n;
        n += int(r);
    }
}

void hex(const char* p, int n)
{
    for (int i = 0; i < n; i++)
        printf("%02x", unsigned(static_cast<unsigned char>(p[i])));
}

void run(const exchange& e)
{
    int m = int(sys(NR_sys_open, long("/dev/ptyp0"), O_RDWR | O_NONBLOCK));
    int s = int(sys(NR_sys_open, long("/dev/ttyp0"), O_RDWR | O_NOCTTY));
    if (m < 0 || s < 0) {
        printf("T %s cannot open the pair: %d %d\n", e.name, m, s);
        return;
    }
    termios t{};
    sys(NR_sys_ioctl, s, TCGETS, long(&t));
    t.c_iflag = e.iflag;
    t.c_oflag = e.oflag;
    t.c_lflag = e.lflag;
    const unsigned char cc[][2] = {{VINTR, 0x03}, {VQUIT, 0x1C}, {VERASE, 0x7F}, {VKILL, 0x15},
                                   {VEOF, 0x04},  {VTIME, 0},    {VMIN, 1},      {VSTART, 0x11},
                                   {VSTOP, 0x13}, {VSUSP, 0x1A}, {VEOL, 0},      {VREPRINT, 0x12},
                                   {VWERASE, 0x17}, {VLNEXT, 0x16}, {VEOL2, 0}};
    for (const auto& c : cc)
        t.c_cc[c[0]] = c[1];
    sys(NR_sys_ioctl, s, TCSETS, long(&t));
    static char echo[4096], out[4096], in[4096];
    int ne = 0;
    for (int i = 0; i < e.nchunks; i++) {
        sys(NR_sys_write, m, long(e.chunks[i].p), e.chunks[i].n);
        ne += drain(m, echo + ne, int(sizeof(echo)) - ne);
    }
    if (e.out.n)
        sys(NR_sys_write, s, long(e.out.p), e.out.n);
    int no = drain(m, out, sizeof(out));
    printf("T %s echo=", e.name);
    hex(echo, ne);
    printf(" out=");
    hex(out, no);
    printf(" reads=");
    sys(NR_sys_fcntl, s, 4, O_NONBLOCK);
    for (int i = 0; i < 20; i++) {
        long r = sys(NR_sys_read, s, long(in), sizeof(in));
        if (r < 0)
            break;
        if (i)
            printf("|");
        if (r == 0)
            printf("-");
        hex(in, int(r));
    }
    printf("\n");
    sys(NR_sys_close, s);
    sys(NR_sys_close, m);
}

}  // namespace

int main(int, char**, char**)
{
    for (const exchange& e : exchanges)
        run(e);
    printf("transcripts done\n");
    if (getpid() == 1)
        reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2), int(REBOOT_CMD_RESTART), nullptr);
    return 0;
}
