// Counting the free (zero) bits of a bitmap block.
#include <vemox/ext2_fs.h>

namespace {

// Zero bits in each 4-bit value.
const int nibblemap[] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};

}  // namespace

unsigned long ext2_count_free(buffer_head* bh, unsigned numchars)
{
    if (!bh)
        return 0;
    unsigned long sum = 0;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bh->b_data);
    for (unsigned i = 0; i < numchars; i++)
        sum += nibblemap[data[i] & 0xf] + nibblemap[(data[i] >> 4) & 0xf];
    return sum;
}
