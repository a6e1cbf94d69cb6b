// The ATAPI removable-disk driver: packet records, the per-drive record
// with its rings of packets and requests, and the calls between the packet
// engine and the drive operations.
#pragma once
#include <vemox/ide.h>
#include <vemox/blkdev.h>

constexpr int IDEFLOPPY_PC_BUFFER_SIZE = 256;
constexpr int IDEFLOPPY_PC_STACK = 13;           // packets and requests in each ring
constexpr int IDEFLOPPY_MAX_PC_RETRIES = 3;
constexpr int IDEFLOPPY_ERROR_GENERAL = 101;
constexpr int IDEFLOPPY_RQ = 90;                 // request carrying a packet as its buffer
constexpr unsigned long IDEFLOPPY_WAIT_CMD = 5000;
constexpr int IDEFLOPPY_MAX_BYTE_COUNT = 64512;  // most the byte-count registers are asked for

// Packet flags.
constexpr u32 PC_ABORT = 1u << 0;
constexpr u32 PC_DMA_RECOMMENDED = 1u << 2;
constexpr u32 PC_DMA_IN_PROGRESS = 1u << 3;
constexpr u32 PC_DMA_ERROR = 1u << 4;
constexpr u32 PC_WRITING = 1u << 5;

// Drive flags.
constexpr u32 IDEFLOPPY_DRQ_INTERRUPT = 1u << 0;
constexpr u32 IDEFLOPPY_MEDIA_CHANGED = 1u << 1;

struct idefloppy_packet {
    u8 c[12];
    int retries;
    int error;                 // 0 or IDEFLOPPY_ERROR_GENERAL
    int request_transfer;
    int actually_transferred;
    int buffer_size;
    char* b_data;              // inside the current buffer head
    int b_count;
    request* rq;
    u8* buffer;                // null: data go to the request's buffer heads
    u8* current_position;
    void (*callback)(ide_drive* drive);
    u8 pc_buffer[IDEFLOPPY_PC_BUFFER_SIZE];
    u32 flags;
};
static_assert(sizeof(idefloppy_packet) == 316 || sizeof(void*) != 4);

struct idefloppy_drive_info {
    ide_drive* drive;
    idefloppy_packet* pc;
    idefloppy_packet* failed_pc;
    idefloppy_packet pc_stack[IDEFLOPPY_PC_STACK];
    int pc_stack_index;
    request rq_stack[IDEFLOPPY_PC_STACK];
    int rq_stack_index;
    u8 sense_key, asc, ascq;
    u32 blocks;
    u32 block_size;
    u32 bs_factor;
    u8 capacity[8];            // the formatted-capacity descriptor as last reported
    u8 flexible_disk_page[32]; // as last reported
    int wp;
    u32 flags;
};
static_assert(sizeof(idefloppy_drive_info) == 4972 || sizeof(void*) != 4);

inline idefloppy_drive_info* floppy_info(ide_drive* drive)
{
    return static_cast<idefloppy_drive_info*>(drive->driver_data);
}

extern "C" {
extern ide_driver idefloppy_driver;
extern ide_module idefloppy_module;
}

// Packet engine (ide-floppy.cpp).
void idefloppy_init_pc(idefloppy_packet* pc);
void idefloppy_create_request_sense_cmd(idefloppy_packet* pc);
void idefloppy_create_prevent_cmd(idefloppy_packet* pc, int prevent);
void idefloppy_create_read_capacity_cmd(idefloppy_packet* pc);
void idefloppy_create_mode_sense_cmd(idefloppy_packet* pc, u8 page_code, u8 type);
void idefloppy_create_start_stop_cmd(idefloppy_packet* pc, int start);
void idefloppy_create_test_unit_ready_cmd(idefloppy_packet* pc);
void idefloppy_create_rw_cmd(idefloppy_drive_info* floppy, idefloppy_packet* pc, request* rq, unsigned long sector);
int idefloppy_queue_pc_tail(ide_drive* drive, idefloppy_packet* pc);
void idefloppy_end_request(int uptodate, ide_group* group);
int idefloppy_do_request(ide_drive* drive, request* rq, unsigned long block);
int idefloppy_pc_intr(ide_drive* drive);
int idefloppy_transfer_pc(ide_drive* drive);

// Drive operations (ide-floppy-ops.cpp).
int idefloppy_get_capacity(ide_drive* drive);
