# The SCSI mid layer in the self-test image: its start-up without any
# adapter, then the software adapter registered, scanned, driven through
# completion, parking, draining, the settle delay and a single-LUN unit,
# refused while a block is in use, and unregistered again; a LUN scan to
# 8 LUNs and past a missing one, and units removed and added through
# /proc/scsi/scsi; a command the adapter drops, timed out and handed
# back with its unit offline; the recovery ladder's abort, resets and
# waits, the ioctls every SCSI unit answers, and the CD-ROM driver reading
# pieces of 2 KB sectors. Only the SCSI self-tests run, in the
# reverse order of their file. The recovery waits are real, busy ones: the
# guest clock counts instructions at 8 ns each, so that they are exact and
# cost an eighth of the instructions of a 1 GHz clock.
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
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --icount-shift 3 --append selftest_icount
        --append selftest_only=scsi)

# The SCSI disk on the emulator's paravirtual SCSI controller, the test
# image's adapter: a pattern disk read and written at each sector size (the
# host checks the written region afterwards), the INQUIRY vendor text, a
# 1 KB read at an odd sector of a 1024-byte disk refused, medium errors
# injected once (retried to the right data) and for good (the unit taken
# offline), and an ext2 root made on the host, written by the guest and
# checked by e2fsck and debugfs.
set(scsi_disk_driver ${CMAKE_CURRENT_SOURCE_DIR}/scsi_disk.py)

function(scsi_disk_test name)
    cmake_parse_arguments(T "CHECK_WRITES;ODD;ONCE;EXT2;GEOMETRY;DOOR" "TIMEOUT;SECTOR_SIZE;BAD_UNIT" "EXPECT" ${ARGN})
    set(own --sector-size ${T_SECTOR_SIZE})
    set(append --append selftest_only=vscsi --append selftest_vscsi=${T_SECTOR_SIZE})
    foreach(flag CHECK_WRITES ONCE EXT2 GEOMETRY DOOR)
        if(T_${flag})
            string(TOLOWER ${flag} f)
            string(REPLACE "_" "-" f ${f})
            list(APPEND own --${f})
        endif()
    endforeach()
    if(T_ODD)
        list(APPEND append --append selftest_vscsi_odd)
    endif()
    if(T_ONCE)
        list(APPEND append --append selftest_vscsi_once)
    endif()
    if(T_DOOR)
        list(APPEND append --append selftest_vscsi_door)
    endif()
    if(T_EXT2)
        list(APPEND append --append root=/dev/sda1 --append rw --append selftest_vscsi_fs)
    endif()
    if(DEFINED T_BAD_UNIT)
        list(APPEND own --bad-unit ${T_BAD_UNIT})
        list(APPEND append --append selftest_vscsi_bad=${T_BAD_UNIT})
    endif()
    vemox_judged_guest_test(${name} DRIVER ${scsi_disk_driver} OWN ${own} TIMEOUT ${T_TIMEOUT} VERDICT
                            EXPECT ${T_EXPECT}
                            RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 ${append})
    set_tests_properties(guest-${name} PROPERTIES SKIP_REGULAR_EXPRESSION "test skipped")
endfunction()

scsi_disk_test(scsi-virtio-disk-512 TIMEOUT 120 SECTOR_SIZE 512 CHECK_WRITES GEOMETRY
    EXPECT "^scsi : 0 hosts\\.$"
           "^scsi0 : paravirtual SCSI at 0x[0-9a-f]+, IRQ [0-9]+$"
           "^scsi : 1 host\\.$"
           "^  Vendor: VEMOXTST  Model: PATTERN  "
           "^Detected scsi disk sda at scsi0, channel 0, id 0, lun 0$"
           "^SCSI device sda: hdwr sector= 512 bytes\\. Sectors= 32768 \\[16 MB\\]"
           "^ sda: sda1 sda2$"
           "selftest vscsi_geometry_from_table: ok$"
           "selftest vscsi_disk_reads_writes_and_answers: ok$")
scsi_disk_test(scsi-virtio-disk-1024 TIMEOUT 120 SECTOR_SIZE 1024 CHECK_WRITES ODD
    EXPECT "^SCSI device sda: hdwr sector= 1024 bytes\\. Sectors= 16384 \\[16 MB\\]"
           "sd:Bad block number/count requested"
           "selftest vscsi_disk_reads_writes_and_answers: ok$")
foreach(size 2048 4096)
    math(EXPR sectors "16777216 / ${size}")
    scsi_disk_test(scsi-virtio-disk-${size} TIMEOUT 120 SECTOR_SIZE ${size} CHECK_WRITES
        EXPECT "^SCSI device sda: hdwr sector= ${size} bytes\\. Sectors= ${sectors} \\[16 MB\\]"
               "selftest vscsi_disk_reads_writes_and_answers: ok$")
endforeach()

# Unit 20000 answers MEDIUM ERROR: once, the read is retried to the right
# data; for good, the retries fail, recovery runs its ladder and takes the
# unit offline.
scsi_disk_test(scsi-virtio-medium-error-once TIMEOUT 120 SECTOR_SIZE 512 BAD_UNIT 20000 ONCE
    EXPECT "selftest vscsi_medium_error: ok$")
scsi_disk_test(scsi-virtio-medium-error-persistent TIMEOUT 300 SECTOR_SIZE 512 BAD_UNIT 20000
    EXPECT "^scsidisk I/O error: dev 08:00, sector 20000$"
           "selftest vscsi_medium_error: ok$")

# ext2 made on the host in sda1 of an sfdisk-made disk (block size = sector
# size) as the root, read and written by the guest, checked on the host.
foreach(size 1024 2048)
    scsi_disk_test(scsi-virtio-ext2-root-${size} TIMEOUT 120 SECTOR_SIZE ${size} EXT2
        EXPECT "^ sda: sda1 sda2$"
               "^VFS: Mounted root \\(ext2 filesystem\\)\\.$"
               "selftest vscsi_ext2_root_read_and_written: ok$")
endforeach()

# A removable disk: the first open locks its door, the ioctls unlock and
# lock it, the last release unlocks it; QEMU's query-block shows each state.
scsi_disk_test(scsi-virtio-removable-door TIMEOUT 120 SECTOR_SIZE 512 DOOR
    EXPECT "^  Vendor: VEMOXTST  Model: PATTERN  "
           "^vscsi door: opened$"
           "^vscsi door: unlocked by ioctl$"
           "^vscsi door: locked by ioctl$"
           "^vscsi door: released$"
           "selftest vscsi_removable_door: ok$")

# The software adapter as a module on the installation image: loaded, its
# units listed and its disk read, held while the disk is open, removed with
# nothing left, and loaded once more.
vemox_guest_test(scsi-soft-module-kernel-boot TIMEOUT 120 VERDICT
    EXPECT "^scsi0 : software adapter of the test image$"
           "^Detected scsi disk sda at scsi0, channel 0, id 0, lun 0$"
           "^scsi_soft module: round 1 done$"
           "^scsi_soft module: round 2 done$"
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 32 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append root=/dev/ram0 --append init=/tests/scsi_soft_module)
# A CD-ROM drive on the paravirtual controller, its disc an ISO 9660 volume
# made by the project's own writer: sr0 joins the uniform CD-ROM layer, the
# whole disc reads back equal to the volume, the table of contents and the
# single session answer, INQUIRY goes through as a packet (a write without
# the administrator's capability and an oversized area are refused), the
# tray cycle is seen once by CDROM_MEDIA_CHANGED; QEMU's query-block shows
# the door locked while open and unlocked at last close, the tray opened by
# CDROMEJECT and closed again by the next open, the door kept locked past
# the close by CDROM_LOCKDOOR, and the tray opened by auto-eject at last
# close. A second drive with a 1 GB medium (a DVD to QEMU) gives its last
# sector in DVD_READ_STRUCT's physical format. Last, the disc mounts as
# ISO 9660 and its files read back equal to the host's; then QEMU puts in
# another medium (blockdev-change-medium), and the next open reads the new
# volume and CDROM_MEDIA_CHANGED reports the change once. No IDE drive is
# used: the interfaces are not probed, which would take seconds of the boot.
add_test(NAME guest-scsi-virtio-cdrom
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/scsi_cdrom.py --guest-test ${VEMOX_GUEST_DRIVER} --
            --timeout 150 --run-qemu ${VEMOX_RUN_QEMU} --verdict
            --expect "^scsi0 : paravirtual SCSI at 0x[0-9a-f]+, IRQ [0-9]+$"
            --expect "^  Vendor: VEMOXTST  Model: ISODISC  "
            --expect "^Detected scsi CD-ROM sr0 at scsi0, channel 0, id 0, lun 0$"
            --expect "^Detected scsi CD-ROM sr1 at scsi0, channel 0, id 1, lun 0$"
            --expect "^vsr dvd: 0, layer 0 sectors 0 to 7ffff$"
            --expect "^vsr disc: [0-9]+ sectors read, checksum ([0-9a-f]+) \\(host \\1\\)$"
            --expect "^vsr door: ejected$"
            --expect "^vsr door: opened with the tray open$"
            --expect "^vsr media changed: 1, then 0$"
            --expect "^vsr door: kept locked after close$"
            --expect "^vsr door: ejected at last close$"
            --expect "^vsr mount: 0$"
            --expect "^vsr files: ([0-9a-f]+) ([0-9a-f]+) \\(host \\1 \\2\\)$"
            --expect "^vsr new medium: changed 1, then 0$"
            --expect "selftest vsr_cdrom_on_paravirtual_scsi: ok$"
            --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=vsr
            --append "ide0=noprobe ide1=noprobe")
set_tests_properties(guest-scsi-virtio-cdrom PROPERTIES TIMEOUT 180 LABELS guest
    SKIP_REGULAR_EXPRESSION "test skipped")
