// Writes bytes to the first virtual console for the console tests on the
// host, which then read the screen out of video memory:
//
//     vgacon HEX         write the bytes (given in hexadecimal) to /dev/tty1,
//                        then ask for the cursor position; every reply the
//                        console sent back is printed as "reply HEX"
//     vgacon -n N TEXT   write N lines "TEXT nnn" (for scrolling)
#include <vemox.h>
#include <uapi/termios.h>

namespace {

constexpr int O_RDWR = 2, O_NOCTTY = 0x100;
constexpr unsigned long TCGETS = 0x5401, TCSETS = 0x5402;
constexpr unsigned ICANON = 0x2, ECHO = 0x8, ISIG = 0x1, ICRNL = 0x100, OPOST = 0x1;
constexpr int VTIME = 5, VMIN = 6;

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Raw both ways: bytes reach the console unchanged and replies come back
// unchanged, a read giving up after half a second of silence.
int open_console()
{
    int fd = open("/dev/tty1", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        printf("vgacon: open /dev/tty1: error %d\n", errno);
        exit(1);
    }
    termios t;
    if (ioctl(fd, TCGETS, reinterpret_cast<unsigned long>(&t)) < 0) {
        printf("vgacon: TCGETS: error %d\n", errno);
        exit(1);
    }
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_iflag &= ~ICRNL;
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    ioctl(fd, TCSETS, reinterpret_cast<unsigned long>(&t));
    return fd;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    if (argc == 4 && !strcmp(argv[1], "-n")) {
        int fd = open_console();
        int n = atoi(argv[2]);
        char line[128];
        for (int i = 0; i < n; i++) {
            int len = snprintf(line, sizeof(line), "\r\n%s %03d", argv[3], i);
            write(fd, line, size_t(len));
        }
        printf("vgacon: wrote %d lines\n", n);
        return 0;
    }
    if (argc != 2) {
        printf("usage: vgacon HEX | vgacon -n N TEXT\n");
        return 2;
    }
    static unsigned char buf[4096];
    size_t n = 0;
    for (const char* p = argv[1]; p[0] && p[1] && n < sizeof(buf); p += 2) {
        int hi = hexval(p[0]), lo = hexval(p[1]);
        if (hi < 0 || lo < 0) {
            printf("vgacon: not hexadecimal\n");
            return 2;
        }
        buf[n++] = static_cast<unsigned char>(hi << 4 | lo);
    }
    int fd = open_console();
    if (write(fd, buf, n) != ssize_t(n)) {
        printf("vgacon: write: error %d\n", errno);
        return 1;
    }
    write(fd, "\033[6n", 4);
    static unsigned char reply[512];
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, reply + got, sizeof(reply) - got);
        if (r <= 0)
            break;
        got += size_t(r);
        // The cursor report ends the replies.
        if (reply[got - 1] == 'R')
            break;
    }
    printf("reply ");
    for (size_t i = 0; i < got; i++)
        printf("%02x", reply[i]);
    printf("\n");
    return 0;
}
