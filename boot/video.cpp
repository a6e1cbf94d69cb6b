// The loader's graphics mode: programs the display interface of the
// emulator's standard VGA (index port 0x1CE, data port 0x1CF), takes the
// frame buffer address from BAR0 of its PCI function and fills the screen
// information the way a VESA firmware's mode call leaves it for the kernel.
// There is no protected-mode interface: panning and palette loading through
// the firmware stay unavailable.
#include <stddef.h>
#include <stdint.h>
#include <asm/bootparam.h>
#include "video.h"

extern "C" const uint8_t video_pmi_start[], video_pmi_end[];

namespace {

inline void outw(uint16_t value, uint16_t port) { asm volatile("outw %0,%1" : : "a"(value), "Nd"(port)); }
inline uint16_t inw(uint16_t port)
{
    uint16_t v;
    asm volatile("inw %1,%0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outl(uint32_t value, uint16_t port) { asm volatile("outl %0,%1" : : "a"(value), "Nd"(port)); }
inline uint32_t inl(uint16_t port)
{
    uint32_t v;
    asm volatile("inl %1,%0" : "=a"(v) : "Nd"(port));
    return v;
}

constexpr uint16_t DISPI_INDEX = 0x1CE, DISPI_DATA = 0x1CF;
enum : uint16_t { DISPI_ID = 0, DISPI_XRES = 1, DISPI_YRES = 2, DISPI_BPP = 3, DISPI_ENABLE = 4,
                  DISPI_VIRT_WIDTH = 6, DISPI_VIRT_HEIGHT = 7, DISPI_X_OFFSET = 8, DISPI_Y_OFFSET = 9,
                  DISPI_VIDEO_MEMORY_64K = 10 };
constexpr uint16_t DISPI_ENABLED = 0x01, DISPI_LFB_ENABLED = 0x40;
constexpr uint16_t DISPI_ID_FIRST = 0xB0C0, DISPI_ID_LAST = 0xB0CF;

void dispi_write(uint16_t reg, uint16_t value)
{
    outw(reg, DISPI_INDEX);
    outw(value, DISPI_DATA);
}

uint16_t dispi_read(uint16_t reg)
{
    outw(reg, DISPI_INDEX);
    return inw(DISPI_DATA);
}

uint32_t pci_read(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg)
{
    outl(0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC), 0xCF8);
    return inl(0xCFC);
}

// BAR0 of the first 1234:1111 function on bus 0, or 0.
uint32_t find_frame_buffer()
{
    for (uint32_t dev = 0; dev < 32; dev++)
        for (uint32_t fn = 0; fn < 8; fn++) {
            uint32_t id = pci_read(0, dev, fn, 0);
            if (id == 0x11111234) {
                uint32_t bar = pci_read(0, dev, fn, 0x10);
                return (bar & 1) ? 0 : bar & ~0xFu;
            }
            if (fn == 0 && !(pci_read(0, dev, 0, 0x0C) & 0x00800000))
                break;   // single-function device
        }
    return 0;
}

void pci_write8(uint32_t dev, uint32_t reg, uint8_t v)
{
    outl(0x80000000u | dev << 11 | (reg & 0xFC), 0xCF8);
    asm volatile("outb %0,%1" : : "a"(v), "Nd"(uint16_t(0xCFC + (reg & 3))));
}

// Makes [a, a + n) of the adapter firmware area writable memory through the
// host bridge's shadow (PAM) registers: 16 KB blocks from 0xC0000, two per
// register. False for a host bridge this does not know.
bool shadow_writable(uint32_t a, uint32_t n)
{
    uint32_t id = pci_read(0, 0, 0, 0);
    uint32_t pam;
    if (id == 0x12378086u)
        pam = 0x59;   // the older PC host bridge
    else if (id == 0x29C08086u)
        pam = 0x90;   // the newer one
    else
        return false;
    for (uint32_t b = (a - 0xC0000) / 0x4000; b <= (a + n - 1 - 0xC0000) / 0x4000; b++) {
        uint32_t reg = pam + 1 + b / 2;
        uint8_t v = uint8_t(pci_read(0, 0, 0, reg) >> ((reg & 3) * 8));
        v = uint8_t(v | (3u << ((b & 1) * 4)));   // read and write go to memory
        pci_write8(0, reg, v);
    }
    return true;
}

// Copies the protected-mode interface table just past the adapter's
// firmware image at segment 0xC000; returns its offset, or -1 where it
// cannot be placed (the caller then names no interface).
int32_t place_pmi()
{
    uint32_t len = uint32_t(video_pmi_end - video_pmi_start);
    const volatile uint8_t* rom = reinterpret_cast<const volatile uint8_t*>(0xC0000);
    uint32_t off = 0;
    if (rom[0] == 0x55 && rom[1] == 0xAA)
        off = (uint32_t(rom[2]) * 512 + 15) & ~15u;
    if (off + len > 0x10000 || !shadow_writable(0xC0000 + off, len))
        return -1;
    volatile uint8_t* dst = reinterpret_cast<volatile uint8_t*>(0xC0000 + off);
    for (uint32_t i = 0; i < len; i++)
        dst[i] = uint8_t(video_pmi_start[i]);
    for (uint32_t i = 0; i < len; i++)
        if (dst[i] != uint8_t(video_pmi_start[i]))
            return -1;
    return int32_t(off);
}

struct Layout {
    uint8_t red_size, red_pos, green_size, green_pos, blue_size, blue_pos, rsvd_size, rsvd_pos;
};

Layout colour_layout(uint16_t depth)
{
    switch (depth) {
    case 15: return {5, 10, 5, 5, 5, 0, 1, 15};
    case 16: return {5, 11, 6, 5, 5, 0, 0, 0};
    case 24: return {8, 16, 8, 8, 8, 0, 0, 0};
    case 32: return {8, 16, 8, 8, 8, 0, 8, 24};
    default: return {0, 0, 0, 0, 0, 0, 0, 0};
    }
}

}  // namespace

namespace boot {

// Sets the mode and fills the screen information; returns an error text or
// null.
const char* set_video_mode(const VideoMode& m, uint32_t boot_page)
{
    uint16_t id = dispi_read(DISPI_ID);
    if (id < DISPI_ID_FIRST || id > DISPI_ID_LAST)
        return "no standard VGA display interface";
    uint32_t base = find_frame_buffer();
    if (!base)
        return "no standard VGA on PCI bus 0";
    uint32_t mem = uint32_t(dispi_read(DISPI_VIDEO_MEMORY_64K)) * 65536;
    uint32_t bytes = (m.depth + 7u) / 8u;
    uint32_t line = m.width * bytes;
    if (!mem || line * m.height > mem)
        return "the mode does not fit in the video memory";

    dispi_write(DISPI_ENABLE, 0);
    dispi_write(DISPI_XRES, m.width);
    dispi_write(DISPI_YRES, m.height);
    dispi_write(DISPI_BPP, m.depth);
    dispi_write(DISPI_ENABLE, DISPI_ENABLED | DISPI_LFB_ENABLED);
    if (dispi_read(DISPI_XRES) != m.width || dispi_read(DISPI_YRES) != m.height ||
        dispi_read(DISPI_BPP) != m.depth)
        return "the display interface refused the mode";
    dispi_write(DISPI_X_OFFSET, 0);
    dispi_write(DISPI_Y_OFFSET, 0);
    line = uint32_t(dispi_read(DISPI_VIRT_WIDTH)) * bytes;

    auto* si = reinterpret_cast<volatile screen_info*>(boot_page + bootparam::SCREEN_INFO);
    si->orig_x = 0;
    si->orig_y = 0;
    si->orig_video_isVGA = 0x23;
    si->lfb_width = m.width;
    si->lfb_height = m.height;
    si->lfb_depth = m.depth;
    si->lfb_base = base;
    si->lfb_size = (mem + 65535) / 65536;   // in 64 KB units
    si->lfb_linelength = uint16_t(line);
    Layout l = colour_layout(m.depth);
    si->red_size = l.red_size;
    si->red_pos = l.red_pos;
    si->green_size = l.green_size;
    si->green_pos = l.green_pos;
    si->blue_size = l.blue_size;
    si->blue_pos = l.blue_pos;
    si->rsvd_size = l.rsvd_size;
    si->rsvd_pos = l.rsvd_pos;
    int32_t pmi = place_pmi();
    si->vesapm_seg = pmi < 0 ? 0 : 0xC000;
    si->vesapm_off = pmi < 0 ? 0 : uint16_t(pmi);
    si->pages = uint16_t(mem / (line * m.height));
    return nullptr;
}

}  // namespace boot
