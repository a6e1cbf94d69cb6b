// Reading an area's header slot: the signature picks the layout, and the
// header must describe slots that really lie inside the partition or file.
#include <vemox/swap.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

constexpr unsigned V1_MAX_SLOT = 8 * SWAP_SIGNATURE_OFFSET;  // bits before the signature

bool v1_bit(const swap_header* h, unsigned i)
{
    return static_cast<unsigned char>(h->magic_page[i >> 3]) & (1u << (i & 7));
}

}  // namespace

int parse_swap_header(swap_header* h, unsigned long area_pages, swap_header_info* out)
{
    const char* sig = h->magic_page + SWAP_SIGNATURE_OFFSET;
    if (!memcmp("SWAP-SPACE", sig, 10)) {
        out->version = 1;
    } else if (!memcmp("SWAPSPACE2", sig, 10)) {
        out->version = 2;
    } else {
        printk("Unable to find swap-space signature\n");
        return -EINVAL;
    }

    if (out->version == 1) {
        memset(h->magic_page + SWAP_SIGNATURE_OFFSET, 0, 10);
        out->lowest = out->highest = 0;
        out->slots = 1;
        out->good = 0;
        for (unsigned i = 1; i < V1_MAX_SLOT; i++) {
            if (!v1_bit(h, i))
                continue;
            if (!out->lowest)
                out->lowest = i;
            out->highest = i;
            out->slots = i + 1;
            out->good++;
        }
        // Slots past the end of the partition or file cannot be written:
        // a page swapped there would be lost.
        if (out->slots > area_pages) {
            printk(KERN_WARNING "Swap area bitmap reaches past its end\n");
            return -EINVAL;
        }
        return 0;
    }

    if (h->info.version != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n", int(h->info.version));
        return -EINVAL;
    }
    unsigned long limit = h->info.page_limit;
    if (h->info.nr_badpages > SWAP_V2_MAX_BAD || limit > SWAP_V2_MAX_LIMIT)
        return -EINVAL;
    // A limit below 2 leaves no slot after the header; one past the area's
    // size sends pages past its end.
    if (limit < 2 || limit > area_pages) {
        printk(KERN_WARNING "Swap area size %lu does not fit its %lu pages\n", limit, area_pages);
        return -EINVAL;
    }
    out->lowest = 1;
    out->highest = limit - 1;
    out->slots = limit;
    out->good = int(limit - 1);  // bad slots are taken off by fill_swap_map
    return 0;
}

int fill_swap_map(const swap_header* h, const swap_header_info* info, unsigned short* use_map)
{
    int error = 0;
    if (info->version == 1) {
        for (unsigned i = 1; i < info->slots; i++)
            use_map[i] = v1_bit(h, i) ? 0 : SWAP_MAP_BAD;
    } else {
        for (unsigned i = 1; i < info->slots; i++)
            use_map[i] = 0;
        for (unsigned k = 0; k < h->info.nr_badpages; k++) {
            s32 bad = static_cast<s32>(h->info.badpages[k]);
            if (bad <= 0 || static_cast<unsigned>(bad) >= info->slots) {
                error = -EINVAL;
                continue;
            }
            use_map[bad] = SWAP_MAP_BAD;
        }
    }
    use_map[0] = SWAP_MAP_BAD;
    return error;
}
