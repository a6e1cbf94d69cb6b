# The virtual server's control, listing and defence modes, from the root
# image's test program, on the multiprocessor image (the installation image
# has no virtual server).
vemox_guest_test(user-ipvs-suite-kernel-smp TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/ipvs)
