# The block layer and the RAM disk in the self-test image: requests through
# the elevator to the RAM disk, and a gzip-compressed ext2 image given as
# the initial RAM disk decompressed and loaded into RAM disk 0.
vemox_guest_test(blk-selftests TIMEOUT 120 VERDICT
    EXPECT "selftest blk_ramdisk_keeps_data_across_block_sizes: ok$"
           "selftest blk_ramdisk_unwritten_block_reads_zeros: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=blk)

vemox_guest_test(blk-initrd-gzip-ext2 TIMEOUT 120 VERDICT
    EXPECT "^RAMDISK: Compressed image found at block 0$"
           "selftest blk_initrd_loaded_into_ramdisk: ok$"
           "selftest blk_initrd_image_decompresses: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append selftest_only=blk)

# The /proc entry tree built at start-up, a proc super block with its root
# and lookups, /proc/kmsg (read and polled) and /proc/partitions read
# through their file operations, the /proc/tty files, entries created and
# removed, and the dynamic inode numbers.
vemox_guest_test(proc-selftests TIMEOUT 120 VERDICT
    EXPECT "selftest proc_loadavg_rounding: ok$"
           "selftest proc_tty_files: ok$"
           "selftest proc_super_block_and_reads: ok$"
           "selftest proc_dynamic_numbers: ok$"
           "selftest proc_root_tree: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=proc)

# Profiling asked for at boot: /proc/profile is in the tree.
vemox_guest_test(proc-selftests-profile TIMEOUT 120 VERDICT
    EXPECT "selftest proc_root_tree: ok$" "selftest smp_profile_ticks_counted: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append profile=2 --append selftest_only=proc,smp)

# With an initial RAM disk and another root device, a RAM disk that cannot be
# mounted as the first root leaves nothing to keep under /initrd: start-up
# goes on to the real root instead of failing.
vemox_guest_test(blk-initrd-other-root TIMEOUT 120
    EXPECT "^RAMDISK: Compressed image found at block 0$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/hda1)

# The RAM disk and /proc seen from a program: never-written blocks read as
# zeros, /proc mounts and lists the terminals, /proc/kmsg reads the log.
vemox_guest_test(user-blockproc-suite TIMEOUT 120 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/blockproc)

# Arrays and raw devices over RAM disks (user/tests/ram_array_test.cpp):
# what they write lands in the disks' cached blocks and reads back through
# the array at once, after BLKFLSBUF on it and after a restart, on the
# members directly and through the block device; a mirror started not
# clean copies its first member; a swap area on each array gives back
# every word of a child that fills more than free memory, and its members
# may not be emptied meanwhile; an ext2 volume on an array keeps its
# files; raw writes beyond memory fail and keep what they reported. The
# linear level is the family_md module's (kernel-smp, RAM disks larger than
# memory); the mirror and parity layouts are the self-test image's.
set(ram_array_kept "at once as written, after BLKFLSBUF as written, on the members as written, after a restart as written$")
set(ram_array_swapped "[0-9]+ KB free before, child status 0x0, BLKFLSBUF on a member -16$")
vemox_guest_test(user-ram-array-kernel-smp TIMEOUT 120 VERDICT
    EXPECT "^ram_array: family_md: ${ram_array_kept}"
           "^ram_array: swap on family_md: ${ram_array_swapped}"
           "^ram_array: a file on the linear array: after a new mount as written, after a restart as written$"
           "^ram_array: raw1 on ram5: what the disk holds read, never written zeros, its own writes read back, on the block device seen$"
           "^ram_array: raw2: what was reported written reads back$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 32 --smp 2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append ramdisk_size=65536
        --append init=/tests/ram_array)
# The self-test image prints its own (empty) verdict first: the program's
# closing line is expected instead (the program then restarts the machine,
# so that a run missing a line fails at once).
vemox_guest_test(user-ram-array-kernel-test TIMEOUT 120
    EXPECT "^ram_array: mirror: ${ram_array_kept}"
           "^ram_array: parity: ${ram_array_kept}"
           "^ram_array: mirror started not clean: through the array as written, second member a copy of the first$"
           "^ram_array: swap on mirror: ${ram_array_swapped}"
           "^ram_array: swap on parity: ${ram_array_swapped}"
           "^[0-9]+ passed, 0 failed$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 32 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append selftest_only=none
        --append init=/tests/ram_array)
