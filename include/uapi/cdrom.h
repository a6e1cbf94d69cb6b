// CD-ROM ioctls and their records, as the CD-ROM drivers answer them.
#pragma once
#include <stdint.h>

constexpr unsigned CDROMREADTOCENTRY = 0x5306;
constexpr unsigned CDROMMULTISESSION = 0x5310;
constexpr uint8_t CDROM_LBA = 0x01;
constexpr uint8_t CDROM_MSF = 0x02;
constexpr uint8_t CDROM_DATA_TRACK = 0x04;  // control field bit of a data track

struct cdrom_msf0 {
    uint8_t minute;
    uint8_t second;
    uint8_t frame;
};

union cdrom_addr {
    cdrom_msf0 msf;
    int lba;
};
static_assert(sizeof(cdrom_addr) == 4);

struct cdrom_multisession {
    cdrom_addr addr;  // start of the last session
    uint8_t xa_flag;  // 1: an XA disc with several sessions
    uint8_t addr_format;
};
static_assert(sizeof(cdrom_multisession) == 8);

struct cdrom_tocentry {
    uint8_t cdte_track;
    uint8_t cdte_adr_ctrl;  // address type in the low 4 bits, control field in the high 4
    uint8_t cdte_format;
    cdrom_addr cdte_addr;
    uint8_t cdte_datamode;
};
static_assert(sizeof(cdrom_tocentry) == 12);
