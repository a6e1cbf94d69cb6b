# The coprocessor emulator in the images that carry it, booted with
# "no387": the host coprocessor's vectors replayed through signal frames.
set(root_image ${CMAKE_BINARY_DIR}/images/root.img)
foreach(image kernel-smp kernel-boot)
    vemox_guest_test(${image}-x87-no387 TIMEOUT 240 VERDICT
        EXPECT "^x87: [0-9]+ vectors, 0 differ$"
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
            --initrd ${root_image}.gz --append "no387 root=/dev/ram0 init=/tests/x87")
endforeach()
# The emulator in the running system, on every processor of kernel-smp.
# (The same program on QEMU's own coprocessor is no reference: its fprem1
# condition codes differ from the build machine's, and in our runs it did
# not raise a pending exception at the next waiting instruction.)
vemox_guest_test(kernel-smp-x87-system-no387 TIMEOUT 240 VERDICT
    EXPECT "^x87 workload \\(emulated\\): same bytes$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2
        --initrd ${root_image}.gz --append "no387 root=/dev/ram0 init=/tests/x87_system")
vemox_guest_test(kernel-boot-x87-system-no387 TIMEOUT 240 VERDICT
    EXPECT "^x87 workload \\(emulated\\): same bytes$"
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 64 --smp 1
        --initrd ${root_image}.gz --append "no387 root=/dev/ram0 init=/tests/x87_system")
# A benchmark: the cost of a run of register-form instructions, with a
# guest clock that counts instructions (reported, not judged). The whole
# boot runs under the counting clock, which is slow on a loaded machine.
vemox_guest_test(kernel-smp-x87-bench TIMEOUT 420 VERDICT
    EXPECT "^x87 bench: [0-9]+ guest instructions per fadd"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --icount
        --initrd ${root_image}.gz --append "no387 root=/dev/ram0 init=/tests/x87 VEMOX_EXACT_TIME=1")
# A figure, not a check: with the long forms.
set_tests_properties(guest-kernel-smp-x87-bench PROPERTIES LABELS "guest;long")
