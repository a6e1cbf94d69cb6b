// The SCSI mid layer.
#include <vemox/init_entries.h>

void scsi_luns_setup(char*, int*) {}
void scsi_logging_setup(char*, int*) {}
