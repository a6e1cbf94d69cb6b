// The memory words of the boot command line, taken out before the line
// reaches the option parser.
#pragma once
#include <vemox/types.h>

struct boot_memory_words {
    unsigned long memory_end;   // in: from the boot page; out: "mem=" may replace it
    unsigned long endbase;      // virtual end of base memory when "endbase=" was given
    bool endbase_given;
    bool nopentium;             // "mem=nopentium": no large pages
    unsigned long memory_floor; // in: the least memory end "mem=" may set (0: any)
};

// Copies at most 255 characters of `from` into `to` (256 bytes), dropping
// every "mem=" and "endbase=" word together with the blank before it.
void copy_boot_command_line(const char* from, char* to, boot_memory_words* words);
