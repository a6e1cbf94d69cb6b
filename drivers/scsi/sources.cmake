kernel_sources(scsi.cpp)
