// The pty file system's names, mount options and directory listing.
#include "internal.h"
#include <vemox/kernel.h>
#include <vemox/string.h>

int devpts_name_index(const unsigned char* name, unsigned len, unsigned limit)
{
    if (!len || (name[0] == '0' && len > 1))
        return -1;
    unsigned value = 0;
    for (unsigned i = 0; i < len; i++) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        value = value * 10 + unsigned(name[i] - '0');
        // Past the limit already: also keeps the sum from overflowing.
        if (value >= limit)
            return -1;
    }
    return int(value);
}

namespace {

// A number filling the whole value; false for an empty value or trailing
// characters.
bool whole_number(const char* value, unsigned base, unsigned long* out)
{
    if (!value || !*value)
        return false;
    char* end;
    *out = simple_strtoul(value, &end, base);
    return !*end;
}

}  // namespace

int devpts_parse_options(char* text, devpts_sb_part* sbi)
{
    u32 setuid = 0, setgid = 0;
    u16 uid = 0, gid = 0, mode = 0600;
    for (char* opt = text ? strtok(text, ",") : nullptr; opt; opt = strtok(nullptr, ",")) {
        char* value = strchr(opt, '=');
        if (value)
            *value++ = 0;
        unsigned long n;
        if (!strcmp(opt, "uid")) {
            if (!whole_number(value, 0, &n))
                return 1;
            uid = u16(n);
            setuid = 1;
        } else if (!strcmp(opt, "gid")) {
            if (!whole_number(value, 0, &n))
                return 1;
            gid = u16(n);
            setgid = 1;
        } else if (!strcmp(opt, "mode")) {
            if (!whole_number(value, 8, &n))
                return 1;
            mode = u16(n & 0xFFF);
        } else
            return 1;
    }
    sbi->setuid = setuid;
    sbi->setgid = setgid;
    sbi->uid = uid;
    sbi->gid = gid;
    sbi->mode = mode;
    return 0;
}

int devpts_fill_dir(const devpts_sb_part* sbi, unsigned long root_ino, s64* pos, void* cookie,
                    filldir_t filldir)
{
    s64 nr = *pos;
    if (nr == 0) {
        if (filldir(cookie, ".", 1, 0, root_ino) < 0)
            return 0;
        *pos = nr = 1;
    }
    if (nr == 1) {
        if (filldir(cookie, "..", 2, 1, root_ino) < 0)
            return 0;
        *pos = nr = 2;
    }
    for (; nr >= 2 && nr < s64(sbi->max_ptys) + 2; *pos = ++nr) {
        int idx = int(nr - 2);
        if (!sbi->inodes[idx])
            continue;
        char name[16];
        int len = sprintf(name, "%d", idx);
        if (filldir(cookie, name, len, off_t(nr), static_cast<unsigned long>(nr)) < 0)
            break;
    }
    return 0;
}
