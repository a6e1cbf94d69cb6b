// The flag word of the mount call as the mount tool, the first program and
// the shutdown programs build it. The call reads the flags only when the
// word's high half holds the marker: without it a read-only request mounts
// read-write.
#pragma once
#include "vemox.h"

constexpr unsigned long MS_RDONLY = 0x1;
// Changes the flags of the file system mounted on the directory named.
constexpr unsigned long MS_REMOUNT = 0x20;
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000ul;

inline unsigned long mount_flags(bool read_only)
{
    return MS_MGC_VAL | (read_only ? MS_RDONLY : 0);
}

// The flags of an /etc/mounts line from its options word (null when the
// line has none): "ro" mounts read-only.
inline unsigned long table_mount_flags(const char* options)
{
    return mount_flags(options && strcmp(options, "ro") == 0);
}
