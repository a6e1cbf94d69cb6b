// The firmware geometry of a SCSI disk, guessed from its partition table.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/fs.h>

EXPORT_SYMBOL(scsicam_bios_param);

int scsicam_bios_param(Disk* disk, kdev_t dev, int* geom)
{
    buffer_head* bh = bread(MKDEV(MAJOR(dev), MINOR(dev) & ~0xf), 0, 1024);
    if (!bh)
        return -1;
    unsigned long capacity = *reinterpret_cast<const unsigned int*>(disk);
    scsi_geometry_from(reinterpret_cast<const u8*>(bh->b_data), capacity, geom);
    brelse(bh);
    return 0;
}
