// The boot parameter page: written by the boot loader at physical 0x90000,
// its first 2048 bytes copied by the head code into empty_zero_page and the
// command line into the second half. A fixed boot format: the loader stand-in
// in boot/ and the kernel both use this one definition.
#pragma once
#include <stdint.h>

namespace bootparam {

constexpr uint32_t PAGE_PHYS = 0x90000;          // where the loader writes it
constexpr uint32_t COPY_SIZE = 2048;             // what the head code copies

constexpr uint32_t SCREEN_INFO = 0x000;          // 52 bytes, see screen_info
constexpr uint32_t SCREEN_INFO_SIZE = 52;
constexpr uint32_t EXT_MEM_K = 0x002;            // u16: KB above 1 MB
constexpr uint32_t CL_MAGIC = 0x020;             // u16: CL_MAGIC_VALUE when a line is passed
constexpr uint32_t CL_OFFSET = 0x022;            // u16: line offset from PAGE_PHYS
constexpr uint32_t APM_BIOS_INFO = 0x040;        // 20 bytes
constexpr uint32_t APM_BIOS_INFO_SIZE = 20;
constexpr uint32_t DRIVE_INFO = 0x080;           // 32 bytes: two BIOS disk tables
constexpr uint32_t DRIVE_INFO_SIZE = 32;
constexpr uint32_t SYS_DESC_TABLE = 0x0A0;       // u16 length, then the table
constexpr uint32_t ALT_MEM_K = 0x1E0;            // u32: KB above 1 MB
constexpr uint32_t MOUNT_ROOT_RDONLY = 0x1F2;    // u16: 0 = read-write
constexpr uint32_t RAMDISK_FLAGS = 0x1F8;        // u16: image start, load, prompt
constexpr uint32_t ORIG_ROOT_DEV = 0x1FC;        // u16
constexpr uint32_t AUX_DEVICE_INFO = 0x1FF;      // u8
constexpr uint32_t LOADER_TYPE = 0x210;          // u8: non-zero = RAM-disk fields valid
constexpr uint32_t INITRD_START = 0x218;         // u32: physical address, 0 = none
constexpr uint32_t INITRD_SIZE = 0x21C;          // u32: bytes
constexpr uint32_t COMMAND_LINE = 0x800;         // 2048 bytes, only in empty_zero_page
constexpr uint32_t COMMAND_LINE_SIZE = 2048;

constexpr uint16_t CL_MAGIC_VALUE = 0xA33F;

constexpr uint16_t RAMDISK_IMAGE_START_MASK = 0x07FF;
constexpr uint16_t RAMDISK_LOAD_FLAG = 0x4000;
constexpr uint16_t RAMDISK_PROMPT_FLAG = 0x8000;

}  // namespace bootparam

// The screen information at the start of the page (consoles read it).
struct screen_info {
    uint8_t orig_x;               // 0x00 cursor column
    uint8_t orig_y;               // 0x01 cursor row
    uint16_t dontuse1;            // 0x02 extended memory KB (memory size, not the screen)
    uint16_t orig_video_page;     // 0x04
    uint8_t orig_video_mode;      // 0x06
    uint8_t orig_video_cols;      // 0x07
    uint16_t unused2;             // 0x08
    uint16_t orig_video_ega_bx;   // 0x0A
    uint16_t unused3;             // 0x0C
    uint8_t orig_video_lines;     // 0x0E
    uint8_t orig_video_isVGA;     // 0x0F
    uint16_t orig_video_points;   // 0x10 font height
    // Linear frame buffer description, valid when orig_video_isVGA is 0x23.
    uint16_t lfb_width;           // 0x12
    uint16_t lfb_height;          // 0x14
    uint16_t lfb_depth;           // 0x16
    uint32_t lfb_base;            // 0x18
    uint32_t lfb_size;            // 0x1C
    uint16_t dontuse2, dontuse3;  // 0x20: command-line magic and offset live here
    uint16_t lfb_linelength;      // 0x24
    uint8_t red_size;             // 0x26
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;
    uint16_t vesapm_seg;          // 0x2E
    uint16_t vesapm_off;          // 0x30
    uint16_t pages;               // 0x32 (beyond the 52 copied bytes' use)
} __attribute__((packed));
static_assert(sizeof(screen_info) >= bootparam::SCREEN_INFO_SIZE);
static_assert(__builtin_offsetof(screen_info, orig_video_points) == 0x10);
static_assert(__builtin_offsetof(screen_info, dontuse2) == bootparam::CL_MAGIC);
static_assert(__builtin_offsetof(screen_info, vesapm_seg) == 0x2E);
