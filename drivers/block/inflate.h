// The gzip decompressor of the RAM-disk loader.
//
// The loader (crd_load) allocates the 4096-byte input buffer and the 32 KB
// window, clears the counters, sets crc to all ones, calls makecrc and then
// gunzip. The decompressor pulls input through fill_inbuf and pushes output
// through flush_window, both supplied by the loader, and takes its Huffman
// tables from the loader's malloc/free (the general allocator). Nothing here
// sleeps except through those hooks; one decompression runs at a time
// (start-up only).
#pragma once
#include <vemox/types.h>

#ifdef VEMOX_HOST_TEST
// Host tests supply the allocation hooks beside the host's own allocator.
#define malloc vemox_gzip_malloc
#define free vemox_gzip_free
#endif

constexpr unsigned INBUFSIZ = 4096;   // bytes of inbuf
constexpr unsigned WSIZE = 0x8000;    // bytes of window; the deflate window

// Decompressor state, shared with the loader's hooks.
extern u8* inbuf;             // INBUFSIZ bytes, filled by fill_inbuf
extern unsigned insize;       // valid bytes in inbuf
extern unsigned inptr;        // next byte of inbuf to read
extern u8* window;            // WSIZE bytes of output, flushed when full
extern unsigned outcnt;       // bytes in window not yet flushed
extern long bytes_out;        // bytes flushed so far
extern int exit_code;         // set by an error; input then reads as ended
extern u32 crc;               // CRC register (all ones at the start)
extern u32 crc_32_tab[256];
extern u32 bb;                // bit buffer
extern unsigned bk;           // bits in bb

// Builds crc_32_tab (reflected polynomial 0xedb88320).
void makecrc();
// Adds n bytes to the CRC register; for flush_window.
void updcrc(const u8* s, unsigned n);
// Decodes one gzip member. 0 on success; -1 after a message at level 3.
int gunzip();
// Decodes the deflate stream: 0 done, 1 invalid or incomplete code,
// 2 invalid block type or table input, 3 out of memory.
int inflate();

// Supplied by the loader.
// Refills inbuf (up to INBUFSIZ bytes): sets insize, inptr = 1 and returns
// inbuf[0]; -1 at the end of input or once exit_code is set.
int fill_inbuf();
// Writes outcnt bytes of window out, adds them to crc (updcrc) and to
// bytes_out, and sets outcnt to 0.
void flush_window();
void* malloc(size_t size);
void free(void* p);
