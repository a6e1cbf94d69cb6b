// Drives /dev/fb0 for the frame-buffer test on the host, which reads the
// screen (screendump) and what this program prints on the serial console:
//
//     fbtool info          the mode and the fixed information: "var W H VW VH
//                          BPP XOFF YOFF" and "fix ID SMEMLEN LINELEN VISUAL
//                          YPANSTEP YWRAPSTEP"
//     fbtool width         asks for a mode 8 pixels wider: "width ERR"
//     fbtool fill X Y N V  writes an N x N square of pixel value V (hex) at
//                          X, Y through a shared mapping: "filled"
//     fbtool cmap R V [G B]  colour register R of the console shown gets
//                          red V, green G and blue B, or 0 (16-bit, hex):
//                          "cmap ERR"
//     fbtool pan Y [S]     pans the view to line Y: "pan ERR"; with S, holds
//                          the view S seconds, then returns it to where
//                          the console had it, and prints
//     fbtool getcmap R     reads colour register R of the console shown:
//                          "getcmap ERR RED GREEN BLUE" (16-bit, hex)
//     fbtool vt N          shows virtual console N: "vt ERR"
//     fbtool palette N I RRGGBB  sets colour I of virtual console N's own
//                          palette with the console's escape: "palette"
#include <vemox.h>
#include <vemox/fb.h>
#include <vemox/kd.h>

namespace {

constexpr int O_RDWR = 2, O_NOCTTY = 0x100;
constexpr int PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1;

int open_fb()
{
    int fd = open("/dev/fb0", O_RDWR);
    if (fd < 0) {
        printf("fbtool: open /dev/fb0: error %d\n", errno);
        exit(1);
    }
    return fd;
}

int result(int rc) { return rc < 0 ? -errno : rc; }

unsigned long number(const char* s, int base)
{
    unsigned long v = 0;
    for (; *s; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0 || d >= base)
            break;
        v = v * unsigned(base) + unsigned(d);
    }
    return v;
}

int get_var(int fd, fb_var_screeninfo* var)
{
    int rc = ioctl(fd, FBIOGET_VSCREENINFO, reinterpret_cast<unsigned long>(var));
    if (rc < 0) {
        printf("fbtool: get var: error %d\n", errno);
        exit(1);
    }
    return rc;
}

void info(int fd)
{
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    get_var(fd, &var);
    if (ioctl(fd, FBIOGET_FSCREENINFO, reinterpret_cast<unsigned long>(&fix)) < 0) {
        printf("fbtool: get fix: error %d\n", errno);
        exit(1);
    }
    printf("var %u %u %u %u %u %u %u\n", var.xres, var.yres, var.xres_virtual, var.yres_virtual,
           var.bits_per_pixel, var.xoffset, var.yoffset);
    fix.id[15] = 0;
    printf("fix %s %u %u %u %u %u\n", fix.id, fix.smem_len, fix.line_length, fix.visual, fix.ypanstep,
           fix.ywrapstep);
}

void fill(int fd, unsigned x, unsigned y, unsigned n, unsigned long value)
{
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    get_var(fd, &var);
    ioctl(fd, FBIOGET_FSCREENINFO, reinterpret_cast<unsigned long>(&fix));
    unsigned len = fix.line_length * var.yres_virtual;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == reinterpret_cast<void*>(-1)) {
        printf("fbtool: mmap: error %d\n", errno);
        exit(1);
    }
    unsigned bytes = (var.bits_per_pixel + 7) / 8;
    for (unsigned row = y; row < y + n && row < var.yres_virtual; row++)
        for (unsigned col = x; col < x + n && col < var.xres; col++) {
            auto* px = static_cast<volatile unsigned char*>(m) + row * fix.line_length + col * bytes;
            for (unsigned b = 0; b < bytes; b++)
                px[b] = static_cast<unsigned char>(value >> (8 * b));
        }
    printf("filled\n");
}

} // namespace

int main(int argc, char** argv, char**)
{
    if (argc < 2) {
        printf("usage: fbtool info|width|fill X Y N V|cmap R V [G B]|getcmap R|pan Y [S]|vt N|palette N I RRGGBB\n");
        return 2;
    }
    int fd = open_fb();
    const char* cmd = argv[1];
    if (!strcmp(cmd, "info")) {
        info(fd);
    } else if (!strcmp(cmd, "width")) {
        fb_var_screeninfo var;
        get_var(fd, &var);
        var.xres += 8;
        var.xres_virtual += 8;
        printf("width %d\n", result(ioctl(fd, FBIOPUT_VSCREENINFO, reinterpret_cast<unsigned long>(&var))));
    } else if (!strcmp(cmd, "fill") && argc == 6) {
        fill(fd, unsigned(number(argv[2], 10)), unsigned(number(argv[3], 10)), unsigned(number(argv[4], 10)),
             number(argv[5], 16));
    } else if (!strcmp(cmd, "cmap") && (argc == 4 || argc == 6)) {
        u16 red = u16(number(argv[3], 16));
        u16 green = argc == 6 ? u16(number(argv[4], 16)) : 0;
        u16 blue = argc == 6 ? u16(number(argv[5], 16)) : 0;
        fb_cmap cmap = {u32(number(argv[2], 10)), 1, &red, &green, &blue, nullptr};
        printf("cmap %d\n", result(ioctl(fd, FBIOPUTCMAP, reinterpret_cast<unsigned long>(&cmap))));
    } else if (!strcmp(cmd, "getcmap") && argc == 3) {
        u16 red = 0, green = 0, blue = 0;
        fb_cmap cmap = {u32(number(argv[2], 10)), 1, &red, &green, &blue, nullptr};
        int err = result(ioctl(fd, FBIOGETCMAP, reinterpret_cast<unsigned long>(&cmap)));
        printf("getcmap %d %x %x %x\n", err, red, green, blue);
    } else if (!strcmp(cmd, "vt") && argc == 3) {
        int tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
        unsigned long n = number(argv[2], 10);
        int err = tty < 0 ? -errno : result(ioctl(tty, VT_ACTIVATE, n));
        if (!err)
            err = result(ioctl(tty, VT_WAITACTIVE, n));
        printf("vt %d\n", err);
    } else if (!strcmp(cmd, "palette") && argc == 5 && strlen(argv[4]) == 6) {
        char path[16], esc[16];
        snprintf(path, sizeof(path), "/dev/tty%s", argv[2]);
        snprintf(esc, sizeof(esc), "\033]P%x%s", unsigned(number(argv[3], 10)) & 15, argv[4]);
        int tty = open(path, O_RDWR | O_NOCTTY);
        if (tty < 0 || write(tty, esc, strlen(esc)) != ssize_t(strlen(esc))) {
            printf("fbtool: %s: error %d\n", path, errno);
            return 1;
        }
        printf("palette\n");
    } else if (!strcmp(cmd, "pan") && (argc == 3 || argc == 4)) {
        fb_var_screeninfo var;
        get_var(fd, &var);
        u32 console_offset = var.yoffset;
        var.yoffset = u32(number(argv[2], 10));
        int err = result(ioctl(fd, FBIOPAN_DISPLAY, reinterpret_cast<unsigned long>(&var)));
        if (argc == 4 && !err) {
            // Nothing is written while the view is held: output would
            // scroll the console under it.
            timespec t = {long(number(argv[3], 10)), 0};
            nanosleep(&t, nullptr);
            var.yoffset = console_offset;
            err = result(ioctl(fd, FBIOPAN_DISPLAY, reinterpret_cast<unsigned long>(&var)));
        }
        printf("pan %d\n", err);
    } else {
        printf("fbtool: bad command\n");
        return 2;
    }
    return 0;
}
