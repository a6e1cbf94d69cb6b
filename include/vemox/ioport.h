// I/O port regions and ISA DMA channels, reserved by name. Reservations are
// advisory and are listed in /proc/ioports and /proc/dma.
#pragma once
#include <asm/spinlock.h>

// One reserved range; count 0 marks a free table entry.
struct io_resource {
    unsigned long start;
    unsigned long num;
    const char* name;  // kept by the owner
    io_resource* next;
};

// 0 when [from, from + extent) is not empty and overlaps no reserved
// range, else -EBUSY.
int check_region(unsigned long from, unsigned long extent);
// Records the range; an overlapping or empty range, or a full table, is
// not recorded.
void request_region(unsigned long from, unsigned long extent, const char* name);
// Removes the range reserved with exactly this start and count.
void release_region(unsigned long from, unsigned long extent);
// Text of /proc/ioports, at most a page; returns its length.
int get_ioport_list(char* buf);
// The entry after which [from, from + num) would be linked, or null.
io_resource* find_gap(io_resource* root, unsigned long from, unsigned long num);

// Boot option "reserve=": pairs of first port and count.
void reserve_setup(char* str, int* ints);

// DMA channels 0-7; channel 4 links the two controllers.
constexpr unsigned int MAX_DMA_CHANNELS = 8;
// 0, -EINVAL for a channel above 7, -EBUSY when taken.
int request_dma(unsigned int dmanr, const char* device_id);
void free_dma(unsigned int dmanr);
// Text of /proc/dma; returns its length.
int get_dma_list(char* buf);
// Held while programming the DMA controller registers.
extern spinlock_t dma_spin_lock;
