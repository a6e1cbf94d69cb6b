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

// The rest of the CD-ROM ioctl numbers.
constexpr unsigned CDROMPAUSE = 0x5301;
constexpr unsigned CDROMRESUME = 0x5302;
constexpr unsigned CDROMPLAYMSF = 0x5303;
constexpr unsigned CDROMPLAYTRKIND = 0x5304;
constexpr unsigned CDROMREADTOCHDR = 0x5305;
constexpr unsigned CDROMSTOP = 0x5307;
constexpr unsigned CDROMSTART = 0x5308;
constexpr unsigned CDROMEJECT = 0x5309;
constexpr unsigned CDROMVOLCTRL = 0x530a;
constexpr unsigned CDROMSUBCHNL = 0x530b;
constexpr unsigned CDROMREADMODE2 = 0x530c;
constexpr unsigned CDROMREADMODE1 = 0x530d;
constexpr unsigned CDROMREADAUDIO = 0x530e;
constexpr unsigned CDROMEJECT_SW = 0x530f;
constexpr unsigned CDROM_GET_MCN = 0x5311;
constexpr unsigned CDROMRESET = 0x5312;
constexpr unsigned CDROMVOLREAD = 0x5313;
constexpr unsigned CDROMREADRAW = 0x5314;
constexpr unsigned CDROMPLAYBLK = 0x5317;
constexpr unsigned CDROMCLOSETRAY = 0x5319;
constexpr unsigned CDROMGETSPINDOWN = 0x531d;
constexpr unsigned CDROMSETSPINDOWN = 0x531e;
constexpr unsigned CDROM_SET_OPTIONS = 0x5320;
constexpr unsigned CDROM_CLEAR_OPTIONS = 0x5321;
constexpr unsigned CDROM_SELECT_SPEED = 0x5322;
constexpr unsigned CDROM_SELECT_DISC = 0x5323;
constexpr unsigned CDROM_MEDIA_CHANGED = 0x5325;
constexpr unsigned CDROM_DRIVE_STATUS = 0x5326;
constexpr unsigned CDROM_DISC_STATUS = 0x5327;
constexpr unsigned CDROM_CHANGER_NSLOTS = 0x5328;
constexpr unsigned CDROM_LOCKDOOR = 0x5329;
constexpr unsigned CDROM_DEBUG = 0x5330;
constexpr unsigned CDROM_GET_CAPABILITY = 0x5331;
constexpr unsigned DVD_READ_STRUCT = 0x5390;
constexpr unsigned CDROM_SEND_PACKET = 0x5393;
constexpr unsigned CDROM_NEXT_WRITABLE = 0x5394;
constexpr unsigned CDROM_LAST_WRITTEN = 0x5395;

constexpr uint8_t CDROM_LEADOUT = 0xaa;
constexpr int CD_FRAMESIZE = 2048;
constexpr int CD_FRAMESIZE_RAW = 2352;
constexpr int CD_MSF_OFFSET = 150;  // frames before LBA 0
constexpr int CD_SECS = 60;
constexpr int CD_FRAMES = 75;

struct cdrom_msf {
    uint8_t cdmsf_min0, cdmsf_sec0, cdmsf_frame0;
    uint8_t cdmsf_min1, cdmsf_sec1, cdmsf_frame1;
};
static_assert(sizeof(cdrom_msf) == 6);

struct cdrom_ti {
    uint8_t cdti_trk0, cdti_ind0, cdti_trk1, cdti_ind1;
};
static_assert(sizeof(cdrom_ti) == 4);

struct cdrom_tochdr {
    uint8_t cdth_trk0, cdth_trk1;
};
static_assert(sizeof(cdrom_tochdr) == 2);

struct cdrom_subchnl {
    uint8_t cdsc_format;
    uint8_t cdsc_audiostatus;
    uint8_t cdsc_adr_ctrl;  // address type low nibble, control high nibble
    uint8_t cdsc_trk;
    uint8_t cdsc_ind;
    cdrom_addr cdsc_absaddr;
    cdrom_addr cdsc_reladdr;
};
static_assert(sizeof(cdrom_subchnl) == 16);

struct cdrom_volctrl {
    uint8_t channel0, channel1, channel2, channel3;
};
static_assert(sizeof(cdrom_volctrl) == 4);

struct cdrom_blk {
    uint32_t from;
    uint16_t len;
};
static_assert(sizeof(cdrom_blk) == 8);

struct cdrom_read_audio {
    cdrom_addr addr;
    uint8_t addr_format;
    int nframes;
    uint8_t* buf;
};
static_assert(sizeof(cdrom_read_audio) == 16);

struct cdrom_mcn {
    uint8_t medium_catalog_number[14];
};
static_assert(sizeof(cdrom_mcn) == 14);

// DVD structures (DVD_READ_STRUCT): byte 0 says which.
constexpr uint8_t DVD_STRUCT_PHYSICAL = 0;
constexpr uint8_t DVD_STRUCT_BCA = 3;
constexpr uint8_t DVD_STRUCT_MANUFACT = 4;

struct dvd_layer {
    uint8_t book;      // book version (low 4 bits) and type (high 4)
    uint8_t rate_size; // minimum rate (low 4) and disc size (high 4)
    uint8_t layer;     // layer type 0-3, track path 4, number of layers 5-6
    uint8_t density;   // track density (low 4) and linear density (high 4)
    uint8_t bca;       // bit 0: burst cutting area present
    uint8_t pad[3];
    uint32_t start_sector;
    uint32_t end_sector;
    uint32_t end_sector_l0;
};
static_assert(sizeof(dvd_layer) == 20);

struct dvd_physical {
    uint8_t type;
    uint8_t layer_num;
    uint8_t pad[2];
    dvd_layer layer[4];
};
static_assert(sizeof(dvd_physical) == 84);

struct dvd_bca {
    uint8_t type;
    uint8_t pad[3];
    int len;
    uint8_t value[188];
};

struct dvd_manufact {
    uint8_t type;
    uint8_t pad[3];
    int len;
    uint8_t value[2048];
};

union dvd_struct {
    uint8_t type;
    dvd_physical physical;
    dvd_bca bca;
    dvd_manufact manufact;
};
static_assert(sizeof(dvd_struct) == 2056);
