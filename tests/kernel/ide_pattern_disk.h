// What the IDE self-tests share about the pattern disk of the IDE guest
// test: every 512-byte sector s holds the 32-bit word s, 128 times.
#pragma once
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/string.h>

namespace ide_pattern {

constexpr kdev_t HDA = MKDEV(3, 0);

inline bool sector_holds(const char* data, unsigned long sector)
{
    const u32* w = reinterpret_cast<const u32*>(data);
    for (int i = 0; i < 128; i++) {
        if (w[i] != sector)
            return false;
    }
    return true;
}

// Reads n consecutive 1 KB blocks in one call, so that they merge into one
// multi-sector request. Returns the number of blocks that read.
inline int read_blocks(kdev_t dev, int first, int n, buffer_head** bhs)
{
    for (int i = 0; i < n; i++)
        bhs[i] = getblk(dev, first + i, 1024);
    ll_rw_block(READ, n, bhs);
    int good = 0;
    for (int i = 0; i < n; i++) {
        wait_on_buffer(bhs[i]);
        good += buffer_uptodate(bhs[i]);
    }
    return good;
}

inline void release_blocks(buffer_head** bhs, int n)
{
    for (int i = 0; i < n; i++)
        bforget(bhs[i]);
}

// The number after key ("name=") on the command line, or -1.
inline int command_line_number(const char* key)
{
    const char* p = strstr(saved_command_line, key);
    if (!p)
        return -1;
    p += strlen(key);
    int n = 0;
    while (*p >= '0' && *p <= '9')
        n = n * 10 + (*p++ - '0');
    return n;
}

// A block of hda the host made unreadable (and block + 16 unwritable), or -1.
inline int bad_block() { return command_line_number("selftest_ide_bad="); }

}  // namespace ide_pattern
