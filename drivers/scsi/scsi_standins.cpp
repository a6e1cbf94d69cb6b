// Stand-ins for the SCSI pieces that come with later work: the disk and
// CD-ROM upper drivers, which are linked at start-up but take no device yet.
#include <vemox/scsi.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

[[gnu::weak]] Scsi_Upper_Driver sd_template = {nullptr, "disk", "sd", nullptr, TYPE_DISK, 8};
[[gnu::weak]] Scsi_Upper_Driver sr_template = {nullptr, "cdrom", "sr", nullptr, TYPE_ROM, 11};

