# Masquerading's listings and control channel from user space, with its
# test module loaded on request (the images that masquerade).
vemox_guest_test(user-masq-suite-kernel-smp TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/masq)
