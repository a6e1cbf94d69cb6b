// ATA drive registers, status and error bits, the IDENTIFY record a drive
// returns, the geometry record and the IDE ioctl numbers user space uses.
#pragma once
#include <vemox/types.h>

// Status register bits.
constexpr u8 BUSY_STAT = 0x80;
constexpr u8 READY_STAT = 0x40;
constexpr u8 WRERR_STAT = 0x20;
constexpr u8 SEEK_STAT = 0x10;
constexpr u8 DRQ_STAT = 0x08;
constexpr u8 ECC_STAT = 0x04;
constexpr u8 INDEX_STAT = 0x02;
constexpr u8 ERR_STAT = 0x01;

// Error register bits.
constexpr u8 BBD_ERR = 0x80;    // bad block (or interface CRC with ABRT)
constexpr u8 ICRC_ERR = 0x80;
constexpr u8 ECC_ERR = 0x40;    // uncorrectable
constexpr u8 ID_ERR = 0x10;     // sector id not found
constexpr u8 ABRT_ERR = 0x04;   // command aborted
constexpr u8 TRK0_ERR = 0x02;   // track 0 not found
constexpr u8 MARK_ERR = 0x01;   // address mark not found

// Commands.
constexpr u8 WIN_RESTORE = 0x10;
constexpr u8 WIN_READ = 0x20;
constexpr u8 WIN_WRITE = 0x30;
constexpr u8 WIN_SPECIFY = 0x91;
constexpr u8 WIN_MULTREAD = 0xC4;
constexpr u8 WIN_MULTWRITE = 0xC5;
constexpr u8 WIN_SETMULT = 0xC6;
constexpr u8 WIN_READDMA = 0xC8;
constexpr u8 WIN_WRITEDMA = 0xCA;
constexpr u8 WIN_DOORLOCK = 0xDE;
constexpr u8 WIN_DOORUNLOCK = 0xDF;
constexpr u8 WIN_IDLEIMMEDIATE = 0xE1;
constexpr u8 WIN_IDENTIFY = 0xEC;
constexpr u8 WIN_PIDENTIFY = 0xA1;
constexpr u8 WIN_SRST = 0x08;
constexpr u8 WIN_SMART = 0xB0;
constexpr u8 SMART_ENABLE = 0xD8;
constexpr u8 SMART_READ_VALUES = 0xD0;
constexpr u8 SMART_READ_THRESHOLDS = 0xD1;
constexpr u8 SMART_LCYL_PASS = 0x4F;
constexpr u8 SMART_HCYL_PASS = 0xC2;

// The 512-byte IDENTIFY DEVICE answer, in the drive's word order
// (little-endian words; the text fields are byte-swapped until fixed).
struct hd_driveid {
    u16 config;           // 0: bit 7 removable; bits 8-12 packet device type
    u16 cyls;             // 1
    u16 reserved2;        // 2
    u16 heads;            // 3
    u16 track_bytes;      // 4
    u16 sector_bytes;     // 5
    u16 sectors;          // 6
    u16 vendor0;          // 7
    u16 vendor1;          // 8
    u16 vendor2;          // 9
    u8 serial_no[20];     // 10-19
    u16 buf_type;         // 20
    u16 buf_size;         // 21: 512-byte units
    u16 ecc_bytes;        // 22
    u8 fw_rev[8];         // 23-26
    u8 model[40];         // 27-46
    u8 max_multsect;      // 47 low byte
    u8 vendor3;
    u16 dword_io;         // 48
    u8 vendor4;           // 49 low byte
    u8 capability;        // 49 high byte: 0x01 DMA, 0x02 LBA, 0x08 IORDY
    u16 reserved50;       // 50
    u8 vendor5;           // 51
    u8 tPIO;
    u8 vendor6;           // 52
    u8 tDMA;
    u16 field_valid;      // 53: 0x01 words 54-58, 0x02 64-70, 0x04 88
    u16 cur_cyls;         // 54
    u16 cur_heads;        // 55
    u16 cur_sectors;      // 56
    u16 cur_capacity0;    // 57
    u16 cur_capacity1;    // 58
    u8 multsect;          // 59 low byte: current multiple count
    u8 multsect_valid;    // 59 high byte: bit 0 = the count is valid
    u32 lba_capacity;     // 60-61
    u16 dma_1word;        // 62
    u16 dma_mword;        // 63
    u16 eide_pio_modes;   // 64
    u16 eide_dma_min;     // 65
    u16 eide_dma_time;    // 66
    u16 eide_pio;         // 67
    u16 eide_pio_iordy;   // 68
    u16 words69_87[19];   // 69-87
    u16 dma_ultra;        // 88: low byte supported, high byte selected
    u16 words89_255[167];
};
static_assert(sizeof(hd_driveid) == 512);
static_assert(__builtin_offsetof(hd_driveid, serial_no) == 20);
static_assert(__builtin_offsetof(hd_driveid, fw_rev) == 46);
static_assert(__builtin_offsetof(hd_driveid, model) == 54);
static_assert(__builtin_offsetof(hd_driveid, max_multsect) == 94);
static_assert(__builtin_offsetof(hd_driveid, capability) == 99);
static_assert(__builtin_offsetof(hd_driveid, field_valid) == 106);
static_assert(__builtin_offsetof(hd_driveid, multsect) == 118);
static_assert(__builtin_offsetof(hd_driveid, lba_capacity) == 120);
static_assert(__builtin_offsetof(hd_driveid, dma_ultra) == 176);

// The geometry ioctl's result: the BIOS view and the partition's start.
struct disk_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start;
};
static_assert(sizeof(disk_geometry) == 8);
static_assert(__builtin_offsetof(disk_geometry, cylinders) == 2);
static_assert(__builtin_offsetof(disk_geometry, start) == 4);

// Ioctls of the IDE majors.
constexpr unsigned HDIO_GETGEO = 0x301;
constexpr unsigned HDIO_GET_UNMASKINTR = 0x302;
constexpr unsigned HDIO_GET_MULTCOUNT = 0x304;
constexpr unsigned HDIO_OBSOLETE_IDENTITY = 0x307;
constexpr unsigned HDIO_GET_KEEPSETTINGS = 0x308;
constexpr unsigned HDIO_GET_32BIT = 0x309;
constexpr unsigned HDIO_GET_NOWERR = 0x30A;
constexpr unsigned HDIO_GET_DMA = 0x30B;
constexpr unsigned HDIO_GET_NICE = 0x30C;
constexpr unsigned HDIO_GET_IDENTITY = 0x30D;
constexpr unsigned HDIO_DRIVE_CMD = 0x31F;
constexpr unsigned HDIO_SET_MULTCOUNT = 0x321;
constexpr unsigned HDIO_SET_UNMASKINTR = 0x322;
constexpr unsigned HDIO_SET_KEEPSETTINGS = 0x323;
constexpr unsigned HDIO_SET_32BIT = 0x324;
constexpr unsigned HDIO_SET_NOWERR = 0x325;
constexpr unsigned HDIO_SET_DMA = 0x326;
constexpr unsigned HDIO_SET_PIO_MODE = 0x327;
constexpr unsigned HDIO_SCAN_HWIF = 0x328;
constexpr unsigned HDIO_SET_NICE = 0x329;
constexpr unsigned HDIO_UNREGISTER_HWIF = 0x32A;

// Bytes of the IDENTIFY data the old identity ioctl copies out.
constexpr int HDIO_OBSOLETE_IDENTITY_BYTES = 142;

// HDIO_DRIVE_CMD's argument: four bytes in (command, sector count,
// features, data sectors) and out (status, error, sector count, -), then
// 512 bytes per data sector.
constexpr int HDIO_DRIVE_CMD_HDR_SIZE = 4;
