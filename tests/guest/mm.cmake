# Physical memory at boot: the memory report over every size and each of
# the three kernel paging paths (4 KB page tables with the write-protect
# test, 4 MB pages, 4 MB global pages), and the allocator self-tests of the
# test image. The total is the memory the machine reports above the first
# megabyte plus it, cut to the 896 MB that can be mapped directly.
set(mm_memory_line_prefix "^Memory: [0-9]+k/")
set(mm_memory_line_suffix "k available \\([0-9]+k kernel code, [0-9]+k reserved, [0-9]+k data, [0-9]+k init, 0k bigmem\\)$")
set(mm_wp_ok "^Checking if this processor honours the WP bit even in supervisor mode\\.\\.\\. Ok\\.$")
set(mm_freeing "^Freeing unused kernel memory: [0-9]+k freed$")

# name image memory total-KB cpu [extra expected lines before the memory line]
function(mm_boot_test name image mem total cpu)
    set(cpu_args "")
    if(NOT cpu STREQUAL "default")
        set(cpu_args --cpu ${cpu})
    endif()
    set(expects ${ARGN} "${mm_memory_line_prefix}${total}${mm_memory_line_suffix}")
    set(verdict "")
    if(image STREQUAL "kernel-test")
        set(verdict VERDICT)
        if(cpu MATCHES "-pse")
            list(APPEND expects "${mm_wp_ok}")
        endif()
    endif()
    # Without a root device only the self-test image goes on past mounting
    # the root to free its start-up memory.
    if(image STREQUAL "kernel-test")
        list(APPEND expects "${mm_freeing}")
    endif()
    # The whole self-test battery runs at the smallest memory; the other
    # sizes run the memory self-tests.
    set(selftests "")
    if(image STREQUAL "kernel-test" AND NOT mem EQUAL 4)
        set(selftests --append selftest_only=mm,vm)
    endif()
    vemox_guest_test(${name} TIMEOUT 120 ${verdict}
        EXPECT ${expects}
        EXPECT_PANIC ${no_init_panic}
        RUN ${CMAKE_BINARY_DIR}/${image} -m ${mem} --smp 1 ${cpu_args} ${selftests})
endfunction()

mm_boot_test(kernel-test-mm-m4-4k kernel-test 4 3968 "486,-pse")
mm_boot_test(kernel-test-mm-m16-4k kernel-test 16 16256 "486,-pse")
mm_boot_test(kernel-test-mm-m16-4m kernel-test 16 16256 pentium)
mm_boot_test(kernel-test-mm-m64-global kernel-test 64 65408 pentium2)
mm_boot_test(kernel-test-mm-m256-4m kernel-test 256 262016 pentium)
mm_boot_test(kernel-test-mm-m256-global kernel-test 256 262016 pentium2)
mm_boot_test(kernel-test-mm-m1024-4k kernel-test 1024 917504 "486,-pse"
    "^Warning only 896MB will be used\\.$")
mm_boot_test(kernel-test-mm-m1024-global kernel-test 1024 917504 pentium2
    "^Warning only 896MB will be used\\.$")
mm_boot_test(kernel-smp-mm-m4 kernel-smp 4 3968 default)
mm_boot_test(kernel-smp-mm-m1024 kernel-smp 1024 917504 default "^Warning only 896MB will be used\\.$")
mm_boot_test(kernel-boot-mm-m4 kernel-boot 4 3968 "486,-pse")
# The large-memory build: everything above 896 MB is big memory (the
# firmware keeps the top 128 KB, and the frame at 1 GB lies beyond it here).
set(mm_memory_line_suffix "k available \\([0-9]+k kernel code, [0-9]+k reserved, [0-9]+k data, [0-9]+k init, 130944k bigmem\\)$")
mm_boot_test(kernel-enterprise-mm-m1024 kernel-enterprise 1024 1048448 pentium2
    "^127MB BIGMEM available\\.$")
vemox_guest_test(kernel-enterprise-mm-m2048 TIMEOUT 120
    EXPECT "^1151MB BIGMEM available\\.$"
           "${mm_memory_line_prefix}2097024k available \\([0-9]+k kernel code, [0-9]+k reserved, [0-9]+k data, [0-9]+k init, 1179516k bigmem\\)$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 2048 --smp 1 --cpu pentium2)

# Memory pressure judged on the host (tests/guest/mm_reclaim.py): a 40 MB
# file copied between two ext2 disks on a 16 MB machine without swap, so
# that the page and buffer caches must give memory back.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake)
    add_test(NAME guest-mm-copy-larger-than-memory
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mm_reclaim.py copy --build ${CMAKE_BINARY_DIR}
                --loader $<TARGET_FILE:vemox-loader> --memory 16 --timeout 400)
    set_tests_properties(guest-mm-copy-larger-than-memory PROPERTIES TIMEOUT 1200 LABELS guest SKIP_RETURN_CODE 77)
endif()

# Swapping on a 16 MB machine: a partition and a swap file made by mkswap,
# three times the memory touched with a pattern, forked children sharing
# and writing, a traced child's swapped-out pages mapped through its mem
# file, the swap file removed while in use, /proc/swaps, the refusals
# of swapon and swapoff; swaplabel and e2fsck judge the disks afterwards.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake)
    foreach(variant "kernel-smp;1" "kernel-boot;1" "kernel-smp;4")
        list(GET variant 0 image)
        list(GET variant 1 cpus)
        add_test(NAME guest-mm-swap-${image}-smp${cpus}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mm_reclaim.py swap --build ${CMAKE_BINARY_DIR}
                    --loader $<TARGET_FILE:vemox-loader> --image ${image} --smp ${cpus} --memory 16
                    --timeout 400)
        # Four processors add only the locking of the same code, and the
        # installation image the same swap code without it: the long forms.
        if(cpus EQUAL 1 AND image STREQUAL "kernel-smp")
            set(labels guest)
        else()
            set(labels guest long)
        endif()
        set_tests_properties(guest-mm-swap-${image}-smp${cpus} PROPERTIES TIMEOUT 1200 LABELS "${labels}" SKIP_RETURN_CODE 77)
    endforeach()
endif()

# A shared-memory segment larger than a 16 MB machine through swap-out,
# swap-in and swapoff of one of two swap disks.
foreach(variant "kernel-smp;1" "kernel-boot;1")
    list(GET variant 0 image)
    list(GET variant 1 cpus)
    add_test(NAME guest-ipc-shm-swap-${image}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mm_reclaim.py shm --build ${CMAKE_BINARY_DIR}
                --loader $<TARGET_FILE:vemox-loader> --image ${image} --smp ${cpus} --memory 16 --timeout 300)
    # The swap code is the same on both images: the installation image's run
    # is the long form.
    if(image STREQUAL "kernel-smp")
        set(labels guest)
    else()
        set(labels guest long)
    endif()
    set_tests_properties(guest-ipc-shm-swap-${image} PROPERTIES TIMEOUT 360 LABELS "${labels}")
endforeach()

# Memory that cannot be had ends with a message and the error, never a
# silent hang: a 24 MB RAM disk on machines of 8 and 24 MB, and the root
# image on a 4 MB machine, stop loading with -12 and leave the disk empty,
# so mounting the root fails with its usual panic.
set(big_ramdisk ${CMAKE_BINARY_DIR}/images/ramdisk-24m.img)
add_custom_command(
    OUTPUT ${big_ramdisk}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/images
    COMMAND ${CMAKE_COMMAND} -E rm -f ${big_ramdisk} ${big_ramdisk}.gz
    COMMAND ${CMAKE_COMMAND} -E env E2FSPROGS_FAKE_TIME=946684800
            mke2fs -q -F -t ext2 -b 1024 -I 128 -O none,filetype,sparse_super ${big_ramdisk} 24576k
    COMMAND gzip -n -f ${big_ramdisk}
    COMMENT "Making a 24 MB RAM disk image"
    VERBATIM)
add_custom_target(big-ramdisk-image ALL DEPENDS ${big_ramdisk}.gz)
foreach(mem 8 24)
    vemox_guest_test(mm-ramdisk-larger-than-memory-m${mem} TIMEOUT 120
        EXPECT "^RAMDISK: incomplete write \\(-12 != [0-9]+\\)$"
               "RAMDISK: loading stopped, the RAM disk is left empty$"
        EXPECT_PANIC "Kernel panic: VFS: Unable to mount root fs on 01:00"
        RUN ${CMAKE_BINARY_DIR}/kernel-smp -m ${mem} --smp 1 --initrd ${big_ramdisk}.gz
            --append "root=/dev/ram0 ramdisk_size=24576")
endforeach()
vemox_guest_test(mm-root-ramdisk-m4 TIMEOUT 120
    EXPECT "^RAMDISK: incomplete write \\(-12 != [0-9]+\\)$"
    EXPECT_PANIC "Kernel panic: VFS: Unable to mount root fs on 01:00"
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 4 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append "root=/dev/ram0")

# Memory above 896 MB (tests/guest/mm_reclaim.py bigmem): all but 64 MB of
# memory patterned through fork, copy on write and swap, a traced child's
# big pages through its mem file and PEEKDATA, a file through the page
# cache and raw transfers bounced through low pages.
if(EXISTS ${CMAKE_SOURCE_DIR}/fs/ext2/sources.cmake)
    # Patterning all of a machine's memory takes many minutes even at the
    # least memory with big pages (1024 MB, 128 MB of them): every form is
    # long.
    foreach(variant "1024;1;1800;guest,long" "2048;1;3000;guest,long" "2048;4;3000;guest,long"
                    "3500;1;4500;guest,long")
        list(GET variant 0 mem)
        list(GET variant 1 cpus)
        list(GET variant 2 timeout)
        list(GET variant 3 labels)
        string(REPLACE "," ";" labels "${labels}")
        add_test(NAME guest-mm-bigmem-m${mem}-smp${cpus}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mm_reclaim.py bigmem --build ${CMAKE_BINARY_DIR}
                    --loader $<TARGET_FILE:vemox-loader> --image kernel-enterprise --cpu pentium2
                    --smp ${cpus} --memory ${mem} --timeout ${timeout})
        math(EXPR ctest_timeout "${timeout} + 60")
        set_tests_properties(guest-mm-bigmem-m${mem}-smp${cpus} PROPERTIES TIMEOUT ${ctest_timeout}
                             LABELS "${labels}" SKIP_RETURN_CODE 77)
    endforeach()
endif()

# The large-memory build at 4 GB with the RAM disk the loader left right
# after the kernel: the page records of big memory would cover it, so it
# moves to the top of low memory and the root mounts from it.
vemox_guest_test(kernel-enterprise-initrd-after-kernel-m4096 TIMEOUT 120 VERDICT
    EXPECT "^vemox-loader: RAM disk at 0x[0-9a-f]+$"
           "^relocating initrd image:$"
           "^VFS: Mounted root \\(ext2 filesystem\\)\\.$"
    RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 4096 --smp 1 --cpu pentium2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --initrd-after-kernel
        --append root=/dev/ram0 --append init=/tests/memory)

# An "image;cpu" pair: the image's name, and the QEMU processor arguments
# ("default" means none).
function(image_and_cpu variant image_out cpu_args_out)
    list(GET variant 0 image)
    list(GET variant 1 cpu)
    set(cpu_args "")
    if(NOT cpu STREQUAL "default")
        set(cpu_args --cpu ${cpu})
    endif()
    set(${image_out} ${image} PARENT_SCOPE)
    set(${cpu_args_out} ${cpu_args} PARENT_SCOPE)
endfunction()

# Failed look-ups of 120,000 names on a 24 MB machine without swap: the
# pages of their cache entries come back under pressure, so that a process
# touches within a tenth as much memory after them as before.
foreach(variant "kernel-smp;default" "kernel-boot;486" "kernel-enterprise;pentium2")
    image_and_cpu("${variant}" image cpu_args)
    vemox_guest_test(mm-failed-lookups-give-memory-back-${image} TIMEOUT 180 VERDICT
        EXPECT "^lookups: [0-9]+ KB touchable before 120000 failed look-ups, [0-9]+ KB after$"
        RUN ${CMAKE_BINARY_DIR}/${image} -m 24 --smp 1 ${cpu_args} --hda ${CMAKE_BINARY_DIR}/images/root.img
            --append "root=/dev/hda init=/tests/lookup_pressure" -- -snapshot)
endforeach()

# Memory exhausted for good on a 24 MB machine without swap. Processes
# stopped by a signal and under ptrace hold nearly all of it, and the first
# process asks for more: one of them is killed for it. Then unswappable
# shared memory, locked memory and stopped processes hold it, others keep
# asking and are killed: the first process keeps running throughout, and
# afterwards every other process, the stopped ones included, dies of
# SIGKILL and their memory comes back.
foreach(variant "kernel-smp;default" "kernel-enterprise;pentium2")
    image_and_cpu("${variant}" image cpu_args)
    vemox_guest_test(mm-exhausted-memory-first-process-runs-${image} TIMEOUT 120 VERDICT
        EXPECT "^oom_stall: kept from running for at most [0-9.]+ s$"
        RUN ${CMAKE_BINARY_DIR}/${image} -m 24 --smp 1 ${cpu_args}
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/oom_stall)
endforeach()

# Killed processes die while memory is short and swap is failing or going
# (user/tests/swap_kill_test.cpp): a swap file on an empty ext2 disk that
# may not be cut short while in use (a child's memory comes back from it
# word for word), a swapoff killed halfway, and a swap file switched off
# and on, each under pressing, sharing and writing children; every one of
# them is killed and must be gone in seconds, and the areas must come off
# afterwards.
set(swapkill_disk ${CMAKE_BINARY_DIR}/images/swapkill-disk.img)
add_custom_command(
    OUTPUT ${swapkill_disk}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/images
    COMMAND ${CMAKE_COMMAND} -E rm -f ${swapkill_disk}
    COMMAND ${CMAKE_COMMAND} -E env E2FSPROGS_FAKE_TIME=946684800
            mke2fs -q -F -t ext2 -b 1024 -I 128 -m 0 -O none,filetype,sparse_super ${swapkill_disk} 16384k
    COMMENT "Making an empty 16 MB ext2 disk"
    VERBATIM)
add_custom_target(swapkill-disk-image ALL DEPENDS ${swapkill_disk})
# The large-memory build runs the same swap code at this size: its run is
# the long form.
foreach(variant "kernel-smp;default;guest" "kernel-enterprise;pentium2;guest,long")
    image_and_cpu("${variant}" image cpu_args)
    list(GET variant 2 labels)
    string(REPLACE "," ";" labels "${labels}")
    vemox_guest_test(mm-killed-while-swap-fails-${image} TIMEOUT 240 VERDICT
        EXPECT "^swap_kill: coming and going, round 2: every process gone"
        RUN ${CMAKE_BINARY_DIR}/${image} -m 24 --smp 2 ${cpu_args}
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --hda ${swapkill_disk}
            --append root=/dev/ram0 --append init=/tests/swap_kill -- -snapshot)
    set_tests_properties(guest-mm-killed-while-swap-fails-${image} PROPERTIES LABELS "${labels}")
endforeach()

# Swap on RAM disks of 32 MB on a 24 MB machine (user/tests/ram_swap_test.cpp):
# an area of a whole disk is refused and the memory it took comes back; a
# child's memory beyond what is free goes out to a 4 MB area and comes back
# word for word, three times, the last after BLKFLSBUF on the disk was
# refused as busy, and the disk keeps the header written to it.
vemox_guest_test(mm-swap-on-ramdisk-kernel-smp TIMEOUT 120 VERDICT
    EXPECT "^ram_swap: round 1: [0-9]+ KB free before, child status 0x0$"
           "^ram_swap: BLKFLSBUF on /dev/ram1 with [0-9]+ KB in swap: -16$"
           "^ram_swap: round 2: [0-9]+ KB free before, child status 0x0$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 24 --smp 2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append ramdisk_size=32768
        --append init=/tests/ram_swap)
