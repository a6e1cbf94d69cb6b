# The SCSI mid layer in the self-test image: its start-up without any
# adapter, then the software adapter registered, scanned, driven through
# completion, parking, draining, the settle delay and a single-LUN unit,
# refused while a block is in use, and unregistered again; a LUN scan to
# 8 LUNs and past a missing one, and units removed and added through
# /proc/scsi/scsi; a command the adapter drops, timed out and handed
# back with its unit offline; the recovery ladder's abort, resets and
# waits, the ioctls every SCSI unit answers, and the CD-ROM driver reading
# pieces of 2 KB sectors. The self-tests run in the
# reverse order of their file.
vemox_guest_test(scsi-selftests TIMEOUT 600 VERDICT
    EXPECT "^scsi : 0 hosts\\.$"
           "^scsi : detected total\\.$"
           "^Detected scsi CD-ROM sr0 at scsi0, channel 0, id 1, lun 0$"
           "selftest scsi_cdrom_reads_without_scatter_gather: ok$"
           "selftest scsi_cdrom_reads_whole_sectors: ok$"
           "selftest scsi_timed_out_command_takes_its_unit_offline: ok$"
           "^scsi_unjam_host: Take device offline$"
           "selftest scsi_recovery_ladder: ok$"
           "selftest scsi_common_ioctls: ok$"
           "abort \\(pid [0-9]+\\) timed out - resetting$"
           "selftest scsi_old_style_adapter: ok$"
           "^scsi singledevice 0 0 3 2$"
           "^scsi logging level set to 0x00000140$"
           "selftest scsi_lun_scan_and_single_devices: ok$"
           "selftest scsi_without_queue_limit_completes_inside_do_cmd: ok$"
           "selftest scsi_settle_delay_and_single_lun: ok$"
           "selftest scsi_commands_complete_park_and_drain: ok$"
           "^scsi0 : software adapter of the test image$"
           "^scsi : 1 host\\.$"
           "^scsi: unknown type 2$"
           "^Device busy\\?\\?\\?$"
           "^scsi : 0 hosts\\.$"
           "selftest scsi_soft_adapter_registers_and_scans: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --icount --append selftest_icount)
