// The SCSI CD-ROM: its per-drive record and the pieces of command building,
// answer parsing and completion arithmetic that depend only on numbers.
#pragma once
#include <vemox/scsi.h>
#include <vemox/cdrom.h>

constexpr int SCSI_CDROM_MAJOR = 11;

// Multisession methods.
enum : unsigned { VENDOR_SCSI3 = 1, VENDOR_NEC = 2, VENDOR_TOSHIBA = 3, VENDOR_WRITER = 4 };

// One drive.
struct Scsi_CD {
    unsigned int capacity;     // 512-byte sectors (0x1fffff when unknown)
    unsigned int sector_size;  // the drive's current block length
    Scsi_Device* device;       // null: free slot
    unsigned int vendor_kind;
    unsigned long last_session;  // first 2048-byte sector of the last session
    unsigned size_unknown : 1;
    unsigned use_10_byte : 1;
    unsigned usable : 1;
    unsigned xa_disc : 1;
    unsigned read_cd_ok : 1;
    cdrom_device cdi;
};

extern "C" {
extern Scsi_CD* scsi_CDs;
extern int* sr_sizes;
extern int* sr_blocksizes;
void do_sr_request();
}
// Completion of block reads and writes.
void sr_rw_intr(Scsi_Cmnd* c);
// Sets drive i's block length (MODE SELECT); 0 or a negative error.
int sr_set_blocklength(int i, unsigned len);

// ---- Pure pieces (sr_cmd.cpp) ----

// What READ CAPACITY's 8-byte answer means for the drive: the size in
// 512-byte sectors (0 for a block length the driver cannot use) and the
// block length to record.
void sr_capacity_from(const u8* answer, unsigned int& capacity, unsigned int& sector_size);

// What the MMC capabilities page (MODE SENSE page 0x2a) tells. page: the
// page itself (the answer past its header).
struct sr_caps {
    int speed;      // current read speed in multiples of 176 KB/s
    int max_speed;
    int mask;       // capabilities to disable
    bool writeable;
    bool changer;
    int mechanism;  // bits 5-7 of byte 6
};
sr_caps sr_parse_caps(const u8* page);
extern const char* const sr_loadmech[8];

// The multisession method of a drive that did not answer the capabilities
// page, from its type and inquiry names; may add CDC_MULTI_SESSION to mask.
unsigned sr_vendor_kind(u8 type, const char* vendor, const char* model, int& mask);

// (minute * 60 + second) * 75 + frame of three BCD bytes.
unsigned long sr_bcd_msf(const u8* p);
// The last session's start from a Toshiba 0xc7 answer.
unsigned long sr_toshiba_session(const u8* answer);

// The SET CD SPEED value for a speed factor (0: as fast as possible).
unsigned sr_speed_kbs(int speed);

// The drive block and count for n 512-byte sectors at request sector s;
// n is cut when the count does not fit 16 bits.
void sr_block_count(unsigned sector_size, unsigned long s, unsigned& n, unsigned long& block,
                    unsigned& count);

// The scatter-gather plan of a read: a front pad of `front` 512-byte
// sectors (s not on a 2048-byte boundary), the first `buffers` buffers of
// the request, and a tail pad of `tail` sectors rounding to 2048 bytes.
// n counts all of it. buffers 0: no list worth sending.
struct sr_sg_plan {
    unsigned front, tail;
    int buffers;
    int elements;
    unsigned n;
};
sr_sg_plan sr_plan_sg(unsigned long s, const unsigned* sizes, int nbuf, int limit, bool use_10,
                      unsigned sector_size);

// The transfer without a list: n sectors of the first buffer (or of the
// request), and whether a 2048-byte pool area must take the drive sector.
struct sr_plain_plan {
    unsigned n;
    bool padded;
};
sr_plain_plan sr_plan_plain(unsigned long s, unsigned first);

// Partial success of a medium error, volume overflow or illegal request:
// the sectors that completed before the failing run, the run to fail (b),
// and the new readable size of the minor in 1 KB blocks (size stays when
// the failure is not near the end of the disc).
unsigned sr_good_sectors(const u8* sense, unsigned sector_size, unsigned long s, unsigned n,
                         unsigned first_buffer, unsigned capacity, int& size, unsigned& b);

// How an internal command's failure is answered.
enum sr_ioctl_action { SR_RETRY_CHANGED, SR_RETRY_BECOMING_READY, SR_FAIL };
// The action for a failed command's sense, and for SR_FAIL its error.
sr_ioctl_action sr_ioctl_error(const u8* sense, int& error);
