// The firmware's disk geometry guessed for a SCSI disk: heads and sectors
// per track read from the end of the last partition in the disk's table,
// or a fixed mapping when the table tells nothing.
#include <vemox/scsi.h>
#include <vemox/export.h>

EXPORT_SYMBOL(scsi_partsize);

namespace {

constexpr int TABLE = 446;   // four 16-byte entries
constexpr int MARK = 510;    // 0xaa55
constexpr unsigned MAX_TABLE_CYLINDER = 1023;

unsigned le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | unsigned(p[3]) << 24; }

}  // namespace

int scsi_partsize(const u8* block, unsigned long capacity, unsigned int* cyls, unsigned int* hds,
                  unsigned int* secs)
{
    if ((block[MARK] | block[MARK + 1] << 8) != 0xaa55)
        return -1;
    const u8* largest = nullptr;
    unsigned largest_cyl = 0;
    for (int i = 0; i < 4; i++) {
        const u8* e = block + TABLE + 16 * i;
        if (!e[4])
            continue;
        unsigned cyl = (e[2] & 0xc0) << 2 | e[3];
        if (!largest || cyl > largest_cyl) {
            largest = e;
            largest_cyl = cyl;
        }
    }
    if (!largest)
        return -1;
    unsigned end_head = largest[5];
    unsigned end_sector = largest[6] & 0x3f;
    unsigned end_cyl = (largest[6] & 0xc0) << 2 | largest[7];
    if (!end_sector)
        return -1;
    unsigned phys_end = le32(largest + 8) + le32(largest + 12);
    unsigned heads = end_head + 1;
    auto fits = [&](unsigned cyl) { return end_sector * (cyl * heads + end_head + 1) == phys_end; };
    if (!fits(end_cyl)) {
        // The table holds cylinders up to 1023 only: on a larger disk the
        // real cylinder follows from the partition's end sector.
        if (end_cyl != MAX_TABLE_CYLINDER)
            return -1;
        unsigned cyl = (phys_end - end_sector - end_head * end_sector) / heads / end_sector;
        if (!fits(cyl))
            return -1;
    }
    *secs = end_sector;
    *hds = heads;
    *cyls = unsigned(capacity / (heads * end_sector));
    return 0;
}

int scsi_setsize(unsigned long capacity, unsigned int* cyls, unsigned int* hds, unsigned int* secs)
{
    unsigned long cylinders = 1024, sectors = 62;
    unsigned long heads = capacity / (cylinders * sectors);
    if (capacity % (cylinders * sectors)) {
        heads++;
        sectors = capacity / (cylinders * heads);
        if (capacity % (cylinders * heads)) {
            sectors++;
            cylinders = capacity / (heads * sectors);
        }
    }
    *cyls = unsigned(cylinders);
    *hds = unsigned(heads);
    *secs = unsigned(sectors);
    return cylinders ? 0 : -1;
}

int scsi_geometry_from(const u8* block, unsigned long capacity, int* geom)
{
    unsigned cyls = 0, heads = 0, secs = 0;
    int r = -1;
    if (block)
        r = scsi_partsize(block, capacity, &cyls, &heads, &secs);
    if (r == -1)
        r = scsi_setsize(capacity, &cyls, &heads, &secs);
    if (r || heads > 255 || secs > 63) {
        heads = 64;
        secs = 32;
        if (capacity / 2048 > 65534) {
            heads = 255;
            secs = 63;
        }
        cyls = unsigned(capacity / (heads * secs));
    }
    geom[0] = int(heads);
    geom[1] = int(secs);
    geom[2] = int(cyls);
    return 0;
}

