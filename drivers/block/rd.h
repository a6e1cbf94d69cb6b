// The RAM-disk image loader's view of its source and destination.
//
// The loader reads the image and writes the RAM disk through two open
// streams with a position; the kernel opens them over the initial RAM
// disk's memory (minor 250) and over the RAM disk itself, host tests over
// memory.
#pragma once
#include <vemox/types.h>

struct rd_file {
    long pos;  // byte position of the next read or write
    // Reads up to count bytes at pos into buf and advances pos. Returns the
    // bytes read, 0 at the end, or a negative error.
    int (*read)(rd_file* f, char* buf, int count);
    // Writes count bytes at pos and advances pos. Returns the bytes written
    // or a negative error.
    int (*write)(rd_file* f, const char* buf, int count);
    void* priv;
};

// Image length in 1 KB blocks, 0 for a compressed image, -1 for none. The
// file's position is left at start_block x 1024.
int identify_ramdisk_image(kdev_t device, rd_file* fp, int start_block);
// Decompresses a gzip image from in to out: 0, or -1 after a message.
int crd_load(rd_file* in, rd_file* out);
