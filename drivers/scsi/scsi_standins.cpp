// Stand-ins for the SCSI pieces that come with later work: the CD-ROM upper
// driver, which is linked at start-up but takes no device yet.
#include <vemox/scsi.h>

// Records name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

[[gnu::weak]] Scsi_Upper_Driver sr_template = {nullptr, "cdrom", "sr", nullptr, TYPE_ROM, 11};

