// What the area code calls outside itself, faked for the host: the slab
// caches hand out heap records, page-table work is only recorded, and the
// current task (mmap_task.cpp) has no limits unless a test sets one.
#pragma once
#include <vector>

#include <vemox/mm.h>

struct file;

// mmap_task.cpp: the current task, with no limits, using mm.
void mmap_test_set_current(mm_struct* mm);
void mmap_test_set_limit(int resource, long value);
// One open file: mode bits 1 read, 2 write; with or without a mapping
// operation, which answers mmap_error.
struct file* mmap_test_file(unsigned f_mode, bool can_map, int writecount, int mmap_error);
int mmap_test_file_count();
int mmap_test_writecount();
int mmap_test_mmap_calls();
int mmap_test_ring_length();
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
constexpr long RLIM_INFINITY = 0x7FFFFFFF;

namespace area_fakes {
struct range {
    unsigned long start, len;
};
// Ranges the code zapped, faulted in, gave new protection (prot in len's
// place is in protections), and the page-table regions it freed.
extern std::vector<range> zapped;
extern std::vector<range> cleared_tables;
extern std::vector<range> made_present;
// How many zaps came before each freeing of page tables.
extern std::vector<size_t> zaps_at_clear;
struct protected_range {
    unsigned long start, end, prot;
};
extern std::vector<protected_range> protections;
// move_page_tables: each call, and whether it fails.
struct move {
    unsigned long new_addr, old_addr, len;
};
extern std::vector<move> moves;
extern bool fail_moves;
// Records the slab fake still hands out; negative: no end.
extern int records_left;
// Clears every record.
void reset();
}  // namespace area_fakes
