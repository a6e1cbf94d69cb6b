# The RAID driver's start-up: its banner and the measurement of the parity
# routines, with the MMX ones only where the processor has MMX.
set(xor_speed "[0-9]+\\.[0-9][0-9][0-9] MB/sec")
set(xor_speed_line "${xor_speed}$")
vemox_guest_test(raid-xor-mmx TIMEOUT 120
    EXPECT "^md driver 0\\.90\\.0 MAX_MD_DEVS=256, MAX_REAL=12$"
           "^raid5: measuring checksumming speed$"
           "^raid5: MMX detected, trying high-speed MMX checksum routines$"
           "^   pII_mmx   : +${xor_speed_line}"
           "^   p5_mmx    : +${xor_speed_line}"
           "^   8regs     : +${xor_speed_line}"
           "^   32regs    : +${xor_speed_line}"
           "^using fastest function: (pII_mmx|p5_mmx|8regs|32regs) \\(${xor_speed}\\)$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --cpu pentium2)
vemox_guest_test(raid-xor-no-mmx TIMEOUT 120
    EXPECT "^raid5: measuring checksumming speed$"
           "^   8regs     : +${xor_speed_line}"
           "^   32regs    : +${xor_speed_line}"
           "^using fastest function: (8regs|32regs) \\(${xor_speed}\\)$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 64 --smp 1 --cpu 486)

# Arrays over QEMU disks with the self-test image's layouts: built through
# the ioctls, assembled at boot, failed, rebuilt and resynchronised; the
# host's mdadm --examine, e2fsck and plain comparisons judge the members.
vemox_user_program(raid-check ${CMAKE_CURRENT_SOURCE_DIR}/raid/raid_check.cpp)
# The short form makes the first two boots; the long one all five.
add_test(NAME guest-raid-arrays-short
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/raid/raid_test.py --short
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:raid-check>)
set_tests_properties(guest-raid-arrays-short PROPERTIES TIMEOUT 600 LABELS guest SKIP_RETURN_CODE 77)
add_test(NAME guest-raid-arrays
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/raid/raid_test.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:raid-check>)
set_tests_properties(guest-raid-arrays PROPERTIES TIMEOUT 900 LABELS "guest;long" SKIP_RETURN_CODE 77)

# Disks holding the members of a clean mirror do not stop start-up on any
# image: without a mirroring personality the array is refused and the first
# program runs.
foreach(variant "kernel-boot;--smp;1" "kernel-smp;--smp;2" "kernel-enterprise;--cpu;pentium2")
    list(GET variant 0 image)
    list(REMOVE_AT variant 0)
    add_test(NAME guest-raid-members-boot-${image}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/raid/raid_boot.py --timeout 90
                --run-qemu ${VEMOX_RUN_QEMU} --guest-test ${VEMOX_GUEST_DRIVER} --
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                ${CMAKE_BINARY_DIR}/${image} -m 64 ${variant}
                --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                --append "root=/dev/ram0 init=/bin/echo raid members left the boot going")
    set_tests_properties(guest-raid-members-boot-${image} PROPERTIES TIMEOUT 120 LABELS guest SKIP_RETURN_CODE 77)
endforeach()
