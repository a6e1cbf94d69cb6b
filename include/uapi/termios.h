// Terminal settings records and terminal ioctl numbers, shared with user
// space. Layouts are fixed: 36-byte termios, 17-byte termio, 8-byte winsize.
#pragma once
#include <stdint.h>
// FIONREAD and FIONBIO serve every kind of file: they live with fcntl's.
#include <uapi/fcntl.h>

constexpr int NCCS = 19;
constexpr int NCC = 8;

struct termios {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[NCCS];
};
static_assert(sizeof(termios) == 36);
static_assert(__builtin_offsetof(termios, c_cc) == 17);

struct [[gnu::packed]] termio {
    uint16_t c_iflag;
    uint16_t c_oflag;
    uint16_t c_cflag;
    uint16_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[NCC];
};
static_assert(sizeof(termio) == 17);
static_assert(__builtin_offsetof(termio, c_cc) == 9);

struct winsize {
    uint16_t ws_row;
    uint16_t ws_col;
    uint16_t ws_xpixel;
    uint16_t ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

// Control-character indices.
constexpr int VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6,
              VSWTC = 7, VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VREPRINT = 12,
              VDISCARD = 13, VWERASE = 14, VLNEXT = 15, VEOL2 = 16;

// c_iflag
constexpr uint32_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10,
                   ISTRIP = 0x20, INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200,
                   IXON = 0x400, IXANY = 0x800, IXOFF = 0x1000;
// c_oflag
constexpr uint32_t OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10,
                   ONLRET = 0x20, TABDLY = 0x1800, XTABS = 0x1800;
// c_cflag
constexpr uint32_t CBAUD = 0x100F, CBAUDEX = 0x1000, B0 = 0, B50 = 1, B75 = 2, B110 = 3,
                   B134 = 4, B150 = 5, B200 = 6, B300 = 7, B600 = 8, B1200 = 9, B1800 = 10,
                   B2400 = 11, B4800 = 12, B9600 = 13, B19200 = 14, B38400 = 15,
                   B57600 = 0x1001, B115200 = 0x1002, B230400 = 0x1003, B460800 = 0x1004;
constexpr uint32_t CSIZE = 0x30, CS5 = 0, CS6 = 0x10, CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40,
                   CREAD = 0x80, PARENB = 0x100, PARODD = 0x200, HUPCL = 0x400, CLOCAL = 0x800,
                   CMSPAR = 0x40000000, CRTSCTS = 0x80000000;
// c_lflag
constexpr uint32_t ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20,
                   ECHONL = 0x40, NOFLSH = 0x80, TOSTOP = 0x100, ECHOCTL = 0x200,
                   ECHOPRT = 0x400, ECHOKE = 0x800, IEXTEN = 0x8000;

// Line disciplines.
constexpr int N_TTY = 0;
constexpr int NR_LDISCS = 16;

// Terminal ioctls.
constexpr unsigned TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404,
                   TCGETA = 0x5405, TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408,
                   TCSBRK = 0x5409, TCXONC = 0x540A, TCFLSH = 0x540B, TIOCEXCL = 0x540C,
                   TIOCNXCL = 0x540D, TIOCSCTTY = 0x540E, TIOCGPGRP = 0x540F,
                   TIOCSPGRP = 0x5410, TIOCOUTQ = 0x5411, TIOCSTI = 0x5412,
                   TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, TIOCMGET = 0x5415,
                   TIOCMBIS = 0x5416, TIOCMBIC = 0x5417, TIOCMSET = 0x5418,
                   TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A,
                   TIOCINQ = 0x541B, TIOCVEMOX = 0x541C, TIOCCONS = 0x541D,
                   TIOCGSERIAL = 0x541E, TIOCSSERIAL = 0x541F, TIOCPKT = 0x5420,
                   TIOCNOTTY = 0x5422, TIOCSETD = 0x5423, TIOCGETD = 0x5424,
                   TCSBRKP = 0x5425, TIOCTTYGSTRUCT = 0x5426, TIOCSBRK = 0x5427,
                   TIOCCBRK = 0x5428, TIOCGSID = 0x5429, TIOCSERCONFIG = 0x5453,
                   TIOCSERGWILD = 0x5454, TIOCSERSWILD = 0x5455, TIOCGLCKTRMIOS = 0x5456,
                   TIOCSLCKTRMIOS = 0x5457, TIOCSERGSTRUCT = 0x5458, TIOCSERGETLSR = 0x5459,
                   TIOCSERGETMULTI = 0x545A, TIOCSERSETMULTI = 0x545B, TIOCMIWAIT = 0x545C,
                   TIOCGICOUNT = 0x545D;
// Pseudo-terminal masters: the pair's number, and the slave's open lock.
constexpr unsigned TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431;

// Arguments of TCXONC and TCFLSH.
constexpr int TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3;
constexpr int TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2;

// Modem-line bits.
constexpr unsigned TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
                   TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000,
                   TIOCM_OUT2 = 0x4000;

// Packet-mode status bits.
constexpr uint8_t TIOCPKT_DATA = 0, TIOCPKT_FLUSHREAD = 0x01, TIOCPKT_FLUSHWRITE = 0x02,
                  TIOCPKT_STOP = 0x04, TIOCPKT_START = 0x08, TIOCPKT_NOSTOP = 0x10,
                  TIOCPKT_DOSTOP = 0x20;
