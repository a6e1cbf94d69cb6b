// The ATAPI CD-ROM subdriver of the IDE layer (installation build): its
// per-drive record, packet commands, the cached table of contents, and the
// calls between the packet engine and the drive operations.
#pragma once
#include <vemox/blkdev.h>
#include <vemox/cdrom.h>
#include <vemox/ide.h>
#include <vemox/types.h>

// Special request commands of the subdriver (request::cmd); 0 is a read.
constexpr int PACKET_COMMAND = 0x10DB;
constexpr int REQUEST_SENSE_COMMAND = 0x10DC;
constexpr int RESET_DRIVE_COMMAND = 0x10DD;

constexpr int SECTOR_SIZE = 512;
constexpr int SECTORS_PER_FRAME = CD_FRAMESIZE / SECTOR_SIZE;
constexpr int SECTOR_BUFFER_SIZE = 65536;  // the read buffer
constexpr int SECTORS_BUFFER = SECTOR_BUFFER_SIZE / SECTOR_SIZE;
constexpr u8 WIN_PACKETCMD = 0xa0;     // the ATA command that carries a packet
constexpr int MAX_TOC_TRACKS = 99;

// Sense keys.
constexpr int NO_SENSE = 0, RECOVERED_ERROR = 1, NOT_READY = 2, MEDIUM_ERROR = 3, HARDWARE_ERROR = 4,
              ILLEGAL_REQUEST = 5, UNIT_ATTENTION = 6, DATA_PROTECT = 7, ABORTED_COMMAND = 11;

// One packet command. In the request-sense packet, `sense` names the
// packet whose failure is being explained.
struct idecd_packet {
    u8* buffer;  // advanced as data moves
    int buflen;  // bytes still to move
    int stat;    // 0 success, 1 failure
    void* sense;
    u8 c[12];
};
static_assert(sizeof(idecd_packet) == 28);

struct atapi_toc_header {
    u16 toc_length;  // host order after reading
    u8 first_track;
    u8 last_track;
};
static_assert(sizeof(atapi_toc_header) == 4);

struct atapi_toc_entry {
    u8 reserved1;
    u8 adr_ctrl;  // control low nibble, address type high nibble (as the drive sends it)
    u8 track;
    u8 reserved2;
    union {
        u32 lba;
        u8 msf[4];  // reserved, minute, second, frame
    } addr;
};
static_assert(sizeof(atapi_toc_entry) == 8);

struct idecd_toc {
    int last_session_lba;
    int xa_flag;
    unsigned long capacity;  // in 2048-byte frames
    atapi_toc_header hdr;
    atapi_toc_entry ent[MAX_TOC_TRACKS + 1];  // the tracks and the lead-out
};
static_assert(sizeof(idecd_toc) == 816);

struct idecd_drive_info {
    idecd_toc* toc;
    unsigned long sector_buffered;
    unsigned long nsectors_buffered;
    u8* buffer;  // the read buffer, or null
    u8 sense_data[20];
    request request_sense_request;
    idecd_packet request_sense_pc;
    int dma;
    unsigned long last_block;
    unsigned long start_seek;
    void* changer_info;
    // Configuration, byte 0.
    u8 drq_interrupt : 1;  // interrupts when it wants the command packet
    u8 no_doorlock : 1;
    u8 no_eject : 1;
    u8 nec260 : 1;
    u8 reserved0 : 1;
    u8 toctracks_as_bcd : 1;
    u8 tocaddr_as_bcd : 1;
    u8 reserved0b : 1;
    // Configuration, byte 1.
    u8 is_changer : 1;
    u8 cd_r : 1;
    u8 cd_rw : 1;
    u8 dvd : 1;
    u8 dvd_r : 1;
    u8 dvd_ram : 1;
    u8 reserved1 : 2;
    // Configuration, byte 2.
    u8 limit_nframes : 1;
    u8 seeking : 1;
    u8 audio_play : 1;
    u8 close_tray : 1;
    u8 reserved2 : 4;
    u8 max_speed;  // multiples of 176 kB/s
    // State.
    u8 media_changed : 1;
    u8 toc_valid : 1;
    u8 door_locked : 1;
    u8 reserved3 : 5;
    u8 current_speed;
    cdrom_device devinfo;
};
static_assert(sizeof(idecd_drive_info) <= 256);

static inline idecd_drive_info* cd_info(ide_drive* drive)
{
    return static_cast<idecd_drive_info*>(drive->driver_data);
}

// The packet engine.
int ide_do_rw_cdrom(ide_drive* drive, request* rq, unsigned long block);
int cdrom_queue_packet_command(ide_drive* drive, idecd_packet* pc);
void cdrom_end_request(int uptodate, ide_drive* drive);
void cdrom_saw_media_change(ide_drive* drive);
unsigned long cdrom_timer_expiry(ide_drive* drive);
void cdrom_sleep(int ticks);
void cdrom_analyze_sense_data(ide_drive* drive, const idecd_packet* failed, const u8* sense);

// Sense texts.
const char* cdrom_packet_command_text(u8 opcode);
const char* cdrom_sense_key_text(int key);
const char* cdrom_sense_data_text(int key, int asc, int ascq);
// The explanation line of an additional sense code, as printed.
void cdrom_sense_explanation(char* buf, int size, int key, int asc, int ascq);

// Setup and the drive operations (ide_cdrom_init is in vemox/ide.h).
int cdrom_read_toc(ide_drive* drive, u8* sense);
// Cuts a table of contents to what the buffer holds: the count of track
// entries to read (0 or less: the header is bad).
int cdrom_toc_track_count(atapi_toc_header* hdr);
int cdrom_get_toc_entry(ide_drive* drive, int track, atapi_toc_entry** ent);
