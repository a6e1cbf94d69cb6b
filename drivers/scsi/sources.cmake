kernel_sources(scsi.cpp scsi_queue.cpp scsi_dma.cpp constants.cpp scsi_scan.cpp hosts.cpp scsi_proc.cpp
               scsi_error.cpp scsi_recovery.cpp
               scsi_ioctl.cpp scsicam.cpp scsi_geometry.cpp scsi_old.cpp
               sd.cpp sd_cmd.cpp
               sr.cpp sr_cmd.cpp sr_rw.cpp scsi_upper.cpp)
# The test image's adapter: the emulator's paravirtual SCSI controller.
kernel_sources(IF CONFIG_SELFTEST virtio_scsi.cpp)
