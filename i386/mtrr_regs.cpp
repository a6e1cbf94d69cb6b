// Register encodings of the four range-register families, the alignment
// test, the /proc/mtrr text line and its command parser.
#include "mtrr.h"
#include <vemox/ctype.h>
#include <vemox/kernel.h>
#include <vemox/string.h>

namespace mtrr {

const char* const mtrr_strings[MTRR_NUM_TYPES] = {
    "uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

const char* attrib_to_str(unsigned type) { return type < MTRR_NUM_TYPES ? mtrr_strings[type] : "?"; }

range intel_decode(u32 base_lo, u32 mask_lo)
{
    if (!(mask_lo & 0x800))
        return {0, 0, 0};
    return {base_lo & 0xfffff000, u32(-(mask_lo & 0xfffff000)), base_lo & 0xff};
}

range amd_decode(u32 half)
{
    range r{half & 0xfffe0000, 0, (half & 2) ? 1u : 0u};
    if (half & 3)
        r.size = ((~half & 0x1fffc) + 4) << 15;
    return r;
}

u32 amd_encode(unsigned long base, unsigned long size, unsigned type)
{
    if (!size)
        return 0;
    return u32(((-size >> 15) & 0x1fffc) | base | (type + 1));
}

range cyrix_decode(unsigned reg, u8 b0, u8 b1, u8 b2, u8 rcr)
{
    range r{};
    unsigned shift = b2 & 0x0f;
    r.base = ((unsigned long)b0 << 24 | (unsigned long)b1 << 16 | (unsigned long)b2 << 8) & 0xfffff000;
    r.size = shift ? (reg < 7 ? 0x800ul : 0x20000ul) << shift : 0;
    if (reg < 7) {
        switch (rcr) {
        case 1: r.type = 0; break;
        case 8: r.type = 6; break;
        case 9: r.type = 1; break;
        default: r.type = 4;
        }
    } else {
        switch (rcr) {
        case 0: r.type = 0; break;
        case 8: r.type = 1; break;
        case 9: r.type = 6; break;
        default: r.type = 4;
        }
    }
    return r;
}

cyrix_arr cyrix_encode(unsigned reg, unsigned long base, unsigned long size, unsigned type)
{
    unsigned long units = (reg < 7 ? size >> 12 : size >> 18) & 0x7fff;
    u8 code = 0;
    while (units) {
        code++;
        units >>= 1;
    }
    u8 rcr;
    if (reg < 7) {
        switch (type) {
        case 0: rcr = 1; break;
        case 1: rcr = 9; break;
        case 4: rcr = 24; break;
        default: rcr = 8;
        }
    } else {
        switch (type) {
        case 0: rcr = 0; break;
        case 1: rcr = 8; break;
        case 4: rcr = 25; break;
        default: rcr = 9;
        }
    }
    return {u8(base >> 24), u8(base >> 16), u8(((base >> 8) & 0xf0) | code), rcr};
}

range centaur_decode(u32 low, u32 high, const u32 attrs[MTRR_NUM_TYPES])
{
    range r{high, u32(-(low & 0xfffff000)), 0};
    if (!r.size)
        return r;
    for (unsigned t = 0; t < MTRR_NUM_TYPES; t++) {
        if (attrs[t] == (low & 0xfff)) {
            r.type = t;
            return r;
        }
    }
    return {0, 0, 0};
}

bool aligned_on_size(unsigned long base, unsigned long size)
{
    unsigned long last = base + size - 1;
    unsigned long b = base;
    while ((b & 1) == 0 && (last & 1)) {
        b >>= 1;
        last >>= 1;
    }
    return b == last;
}

int format_line(char* out, unsigned reg, unsigned long base, unsigned long size, unsigned type, int count)
{
    char factor = 'M';
    unsigned long shown;
    if (size > 0xfffff) {
        shown = size >> 20;
    } else {
        shown = size >> 10;
        factor = 'k';
    }
    return sprintf(out, "reg%02i: base=0x%08lx (%4liMB), size=%4li%cB: %s, count=%d\n", int(reg), base,
                   long(base >> 20), long(shown), factor, attrib_to_str(type), count);
}

int parse_command(char* line, range* r, char* msg)
{
    if (strncmp(line, "base=", 5)) {
        snprintf(msg, 128, "mtrr: no \"base=\" in line: \"%s\"\n", line);
        return -22;
    }
    char* ptr;
    r->base = simple_strtoul(line + 5, &ptr, 0);
    while (isspace(*ptr))
        ptr++;
    if (strncmp(ptr, "size=", 5)) {
        snprintf(msg, 128, "mtrr: no \"size=\" in line: \"%s\"\n", line);
        return -22;
    }
    r->size = simple_strtoul(ptr + 5, &ptr, 0);
    while (isspace(*ptr))
        ptr++;
    if (strncmp(ptr, "type=", 5)) {
        snprintf(msg, 128, "mtrr: no \"type=\" in line: \"%s\"\n", line);
        return -22;
    }
    ptr += 5;
    while (isspace(*ptr))
        ptr++;
    for (unsigned i = 0; i < MTRR_NUM_TYPES; i++) {
        if (strcmp(ptr, mtrr_strings[i]))
            continue;
        r->type = i;
        return 0;
    }
    snprintf(msg, 128, "mtrr: illegal type: \"%s\"\n", ptr);
    return -22;
}

}  // namespace mtrr
