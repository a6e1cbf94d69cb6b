# The IDE driver under QEMU's PIIX IDE: probe lines for hda and the DVD-ROM
# drive on the second channel, partitions of an sfdisk-made disk, reads and
# writes in single and multiple-sector mode with LBA and CHS addressing
# (checked in the image on the host afterwards), drive commands, an
# injected read error that climbs the retry ladder and fails the read, and
# tables naming partitions past the disk's end.
set(ide_disk_driver ${CMAKE_CURRENT_SOURCE_DIR}/ide_disk.py)

function(ide_disk_test name)
    cmake_parse_arguments(T "CHECK_WRITES;VERDICT;FSCK;PAST_THE_END"
                          "TIMEOUT;BAD_SECTORS;BAD_WRITE_SECTORS;ROOT_IMAGE;MAX_DRIVE_ERRORS" "EXPECT;RUN" ${ARGN})
    set(own "")
    if(T_PAST_THE_END)
        list(APPEND own --past-the-end)
    endif()
    if(DEFINED T_MAX_DRIVE_ERRORS)
        list(APPEND own --max-drive-errors ${T_MAX_DRIVE_ERRORS})
    endif()
    if(T_CHECK_WRITES)
        list(APPEND own --check-writes)
    endif()
    if(T_BAD_SECTORS)
        list(APPEND own --bad-sectors ${T_BAD_SECTORS})
    endif()
    if(T_BAD_WRITE_SECTORS)
        list(APPEND own --bad-write-sectors ${T_BAD_WRITE_SECTORS})
    endif()
    if(T_ROOT_IMAGE)
        list(APPEND own --root-image ${T_ROOT_IMAGE})
    endif()
    if(T_FSCK)
        list(APPEND own --fsck)
    endif()
    set(verdict "")
    if(T_VERDICT)
        set(verdict VERDICT)
    endif()
    vemox_judged_guest_test(${name} DRIVER ${ide_disk_driver} OWN ${own} TIMEOUT ${T_TIMEOUT} ${verdict}
                            EXPECT ${T_EXPECT} RUN ${T_RUN})
endfunction()

ide_disk_test(ide-disk TIMEOUT 120 CHECK_WRITES VERDICT
    EXPECT "^PIIX3: IDE controller on PCI bus 00 dev 09$"
           "^PIIX3: not 100% native mode: will probe irqs later$"
           "^    ide0: BM-DMA at 0x[0-9a-f]+-0x[0-9a-f]+, BIOS settings: hda:(pio|DMA), hdb:(pio|DMA)$"
           "^    ide1: BM-DMA at 0x[0-9a-f]+-0x[0-9a-f]+, BIOS settings: hdc:(pio|DMA), hdd:(pio|DMA)$"
           "^hda: QEMU HARDDISK, ATA DISK drive$"
           "^hdc: QEMU DVD-ROM, ATAPI CDROM drive$"
           "^ide0 at 0x1f0-0x1f7,0x3f6 on irq 14$"
           "^ide1 at 0x170-0x177,0x376 on irq 15$"
           "^hda: QEMU HARDDISK, 8MB w/256kB Cache, CHS=16/16/63$"
           "^ hda: hda1 hda2 < hda5 >$"
           "selftest ide_unregister_and_register_again: ok$"
           "selftest ide_ioctls: ok$"
           "selftest ide_drive_commands: ok$"
           "selftest ide_writes_in_every_mode: ok$"
           "selftest ide_partitions_found: ok$"
           "selftest ide_reads_known_sectors: ok$"
           "selftest ide_proc_tree: ok$"
           "^hda: misaligned DMA buffer$"
           "selftest ide_dma_misaligned_buffer_goes_by_pio: ok$"
           "selftest ide_dma_transfers: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=ide)

# Block 6000 (sectors 12000-12001) cannot be read: the read is retried with
# a recalibration after the second and a bus reset after the fourth and the
# eighth failure, then fails with an I/O error; the drive serves on. Block
# 6016 (sectors 12032-12033) cannot be written: the write fails the same way.
ide_disk_test(ide-injected-error TIMEOUT 120 VERDICT BAD_SECTORS 12000-12001
    BAD_WRITE_SECTORS 12032-12033
    EXPECT "^hda: read_intr: status=0x41 { DriveReady Error }$"
           "^hda: read_intr: error=0x04 { DriveStatusError }$"
           "^ide0: reset: "
           "^ide0: reset: "
           "^end_request: I/O error, dev 03:00 \\(hda\\), sector 12000$"
           "^hda: write_intr: status=0x41 { DriveReady Error }$"
           "^end_request: I/O error, dev 03:00 \\(hda\\), sector 12032$"
           "selftest ide_injected_error_fails_the_read: ok$"
           "^hda: dma_intr: status=0x[45]1 "
           "^hda: DMA disabled$"
           "selftest ide_dma_injected_error_fails_the_read: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_ide_bad=6000 --append selftest_only=ide)

# The root file system on the first partition of hda: the root image made
# for the RAM disk, copied into an sfdisk-made partition. Only where the
# ext2 driver is part of the tree.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake)
    ide_disk_test(ide-root-on-hda1 TIMEOUT 120 ROOT_IMAGE ${CMAKE_BINARY_DIR}/images/root.img
        EXPECT "^ hda: hda1$"
               "^VFS: Mounted root \\(ext2 filesystem\\) readonly\\.$"
               "^Freeing unused kernel memory"
        RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --append root=/dev/hda1)
endif()

# With programs that run, the user suites write to that root (mounted
# read-write), all pass (the summed line after the last suite's), and init
# restarts the machine; the file system the guest left on hda1 then passes
# e2fsck on the host. The IDE suite runs first and switches bus-master DMA
# on for hda, so the suites after it write through the engine.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake AND EXISTS ${CMAKE_SOURCE_DIR}/fs/binfmt_elf.cpp)
    ide_disk_test(ide-root-written-fsck TIMEOUT 300 FSCK ROOT_IMAGE ${CMAKE_BINARY_DIR}/images/root.img
        EXPECT "^ hda: hda1$"
               "^VFS: Mounted root \\(ext2 filesystem\\)\\.$"
               "^/tests/ide: 4 passed, 0 failed "
               "^/tests/exec: "
               "^/tests/blockproc: "
               "^[0-9]+ passed, 0 failed$"
               "^Restarting system\\.$"
        RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --append root=/dev/hda1 --append rw --append tests
            --append VEMOX_TEST_VAR=present)
endif()

# A second PCI IDE function (QEMU's PIIX4) on the same legacy ports: found
# and named, its channels already held by the first controller's slots.
vemox_guest_test(ide-second-controller-claimed TIMEOUT 60
    EXPECT "^PIIX3: IDE controller on PCI bus 00 dev 09$"
           "^    ide0: BM-DMA at 0x[0-9a-f]+-0x[0-9a-f]+, BIOS settings: "
           "^PIIX4: IDE controller on PCI bus 00 dev [0-9a-f]+$"
           "^PIIX4: not 100% native mode: will probe irqs later$"
           "^PIIX4: port 0x01f0 already claimed by ide0$"
           "^PIIX4: port 0x0170 already claimed by ide1$"
           "^PIIX4: neither IDE port enabled \\(BIOS\\)$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 -- -device piix4-ide)

# A disk whose tables name partitions past its end: those that start there
# are not registered and those that run past it are cut, each with one line
# after the scan's; the kernel lists what lies on the disk, reads a cut
# partition up to the disk's last sector and refuses the block after it
# without asking the drive. Ten reads the drive fails, one after another,
# leave a bounded number of error lines on the console.
ide_disk_test(ide-partitions-past-the-end TIMEOUT 120 VERDICT PAST_THE_END BAD_SECTORS 1200-1219
    MAX_DRIVE_ERRORS 30
    EXPECT "^ hda: hda1 hda2 < hda5 > hda3! < hda7 hda8 > hda11 hda12$"
           "^hda6: starts at sector 23200, past the end of hda \\(16384 sectors\\): not registered$"
           "^hda: extended table at sector 32100 is past the end of the disk \\(16384 sectors\\): not read$"
           "^hda3: runs past the end of hda \\(16384 sectors\\): cut from 20000 to 10384 sectors$"
           "^hda4: starts at sector 40000, past the end of hda \\(16384 sectors\\): not registered$"
           "^hda8: runs past the end of hda \\(16384 sectors\\): cut from 9000 to 6384 sectors$"
           "^hda9: starts at sector 16384, past the end of hda \\(16384 sectors\\): not registered$"
           "^hda10: starts at sector 30000, past the end of hda \\(16384 sectors\\): not registered$"
           "^hda11: runs past the end of hda \\(16384 sectors\\): cut from 4294967295 to 12288 sectors$"
           "^hda12: runs past the end of hda \\(16384 sectors\\): cut from 2147483648 to 8384 sectors$"
           "^hda13: starts at sector 4294967040, past the end of hda \\(16384 sectors\\): not registered$"
           "selftest partscan_repeated_drive_errors: ok$"
           "selftest partscan_cut_partition_reads_to_the_disk_end: ok$"
           "selftest partscan_only_what_lies_on_the_disk_is_listed: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_part_bad=600 --append selftest_only=partscan)
