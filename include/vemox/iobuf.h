// Kernel I/O vectors: a data area as a list of whole pages, an offset into
// the first and a length, for block I/O straight between a device and
// pinned user pages.
#pragma once
#include <vemox/types.h>

struct page;

constexpr int KIO_STATIC_PAGES = 16;
constexpr int KIO_MAX_ATOMIC_IO = 128;   // buffer heads per batch

// kiobuf::flags bits
constexpr int KIO_LOCKED = 0;    // pages pinned for I/O
constexpr int KIO_BOUNCED = 1;   // bounce pages exist

// A vector belongs to one caller at a time.
struct kiobuf {
    int nr_pages;        // pages recorded in the lists
    int array_len;       // entries available in each list
    int offset;          // of the data in the first page
    int length;          // data bytes
    unsigned long* pagelist;
    page** maplist;      // null entries: memory without a page record
    unsigned long* bouncelist;
    unsigned long flags;
    unsigned long page_array[KIO_STATIC_PAGES];
    page* map_array[KIO_STATIC_PAGES];
    unsigned long bounce_array[KIO_STATIC_PAGES];
};
static_assert(sizeof(kiobuf) == 8 * 4 + 3 * KIO_STATIC_PAGES * 4 || sizeof(void*) != 4);

// fs/iobuf.cpp. They may sleep; errors are negative numbers.
int alloc_kiovec(int nr, kiobuf** bufp);
void free_kiovec(int nr, kiobuf** bufp);
int expand_kiobuf(kiobuf* iobuf, int wanted);
int setup_kiobuf_bounce_pages(kiobuf* iobuf, int gfp_mask);
void clear_kiobuf_bounce_pages(kiobuf* iobuf);
void kiobuf_copy_bounce(kiobuf* iobuf, int direction, int max);
// rw 0 reads, 1 writes; blocks holds one number per size bytes of data.
// Returns the bytes moved or a negative error.
int brw_kiovec(int rw, int nr, kiobuf** iovec, kdev_t dev, unsigned long* blocks, int size);

// mm/memory.cpp: pin the user range for I/O (rw 0: data flows into memory),
// and release the pins.
int map_user_kiobuf(int rw, kiobuf* iobuf, unsigned long va, size_t len);
void unmap_kiobuf(kiobuf* iobuf);
