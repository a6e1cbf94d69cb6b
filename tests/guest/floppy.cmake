# The floppy driver under QEMU's floppy controller: the probe lines, reads
# of a 1.44 MB and a 720 KB image through the detecting and the fixed-format
# minors, the parameter ioctls and raw commands, and writes that reach the
# image file (checked on the host afterwards), time-outs that expire while
# the controller changes hands; with fd0 write-protected, a write open is
# refused.
set(floppy_disk_driver ${CMAKE_CURRENT_SOURCE_DIR}/floppy_disk.py)

function(floppy_disk_test name)
    cmake_parse_arguments(T "READ_ONLY" "TIMEOUT" "EXPECT;RUN" ${ARGN})
    set(own "")
    if(T_READ_ONLY)
        list(APPEND own --read-only)
    endif()
    vemox_judged_guest_test(${name} DRIVER ${floppy_disk_driver} OWN ${own} TIMEOUT ${T_TIMEOUT} VERDICT
                            EXPECT ${T_EXPECT} RUN ${T_RUN})
endfunction()

floppy_disk_test(floppy-disk TIMEOUT 120
    EXPECT "^Floppy drive\\(s\\): fd0 is 1\\.44M, fd1 is 1\\.44M$"
           "^FDC 0 is a S82078B$"
           "^floppy0: Auto-detected floppy type H1440 in fd0$"
           "selftest floppy_formats_a_track: ok$"
           "selftest floppy_writes_reach_the_disk: ok$"
           "selftest floppy_parameter_ioctls: ok$"
           "^floppy1: Auto-detected floppy type D720 in fd1$"
           "selftest floppy_reads_detected_formats: ok$"
           "selftest floppy_timeout_at_handover: ok$"
           "selftest floppy_timeout_between_operations: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append floppy=messages --append selftest_only=floppy)

floppy_disk_test(floppy-disk-read-only TIMEOUT 120 READ_ONLY
    EXPECT "^FDC 0 is a S82078B$"
           "selftest floppy_formats_a_track: ok$"
           "selftest floppy_writes_reach_the_disk: ok$"
           "selftest floppy_reads_detected_formats: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_floppy=ro --append selftest_only=floppy)

# Without DMA ("floppy=nodma") the interrupt handler moves every byte
# through the controller's FIFO; reads of both formats must still match the
# images. (QEMU's controller never finishes a FIFO write that ends at the
# command's last sector, so writes are checked with DMA only.)
floppy_disk_test(floppy-disk-nodma TIMEOUT 150 READ_ONLY
    EXPECT "^floppy0: nodma=1$"
           "^floppy0: Auto-detected floppy type H1440 in fd0$"
           "selftest floppy_reads_detected_formats: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_floppy=ro
        --append floppy=nodma --append floppy=messages --append selftest_only=floppy)

# The root RAM disk loaded from floppies after the prompts, answered on the
# serial console: a gzip image on one disk, and a plain ext2 image over two
# disks with a medium change between them.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake AND EXISTS ${CMAKE_SOURCE_DIR}/fs/binfmt_elf.cpp)
    foreach(mode gzip split)
        add_test(NAME guest-floppy-ramdisk-${mode}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/floppy_ramdisk.py --mode ${mode}
                    --root-image ${CMAKE_BINARY_DIR}/images/root.img --timeout 150 --
                    --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                    ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --append root=/dev/fd0
                    --append load_ramdisk=1 --append prompt_ramdisk=1)
        set_tests_properties(guest-floppy-ramdisk-${mode} PROPERTIES TIMEOUT 180 LABELS guest)
    endforeach()
endif()

# Media of the common sizes and cut or grown ones, one boot each: the mount
# succeeds, or fails after an I/O error within a minute with a short
# console. CI takes the media QEMU puts in a 5.25" drive (one that no
# format fits, one that mounts, a cut 3.5" volume); the whole table is long.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake)
    foreach(form "short;160,360,1440-cut-360;150" "all;160,360,720,1200,1440,2880,1440-cut-360,1440-grown-1600;400")
        list(GET form 0 which)
        list(GET form 1 media)
        list(GET form 2 seconds)
        add_test(NAME guest-floppy-sizes-${which}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/floppy_sizes.py --media ${media} --timeout 60 --
                    --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                    ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
                    --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0)
        set_tests_properties(guest-floppy-sizes-${which} PROPERTIES TIMEOUT ${seconds} LABELS guest)
    endforeach()
    set_tests_properties(guest-floppy-sizes-all PROPERTIES LABELS "guest;long")
endif()

# Drives without a disk in them, QEMU's own: the first drive empty, the
# second absent. Opens and reads fail at once, and readers die at once
# when killed.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake)
    foreach(image kernel-smp kernel-boot)
        vemox_guest_test(floppy-no-disk-${image} TIMEOUT 120 VERDICT
            RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
                --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/floppy)
    endforeach()
endif()
