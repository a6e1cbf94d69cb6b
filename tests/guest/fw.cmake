# The packet filter from user space over the loopback device: rules added,
# listed and deleted, ACCEPT, DENY, REJECT and REDIRECT against real
# sockets, counters, log lines and the test command.
vemox_guest_test(user-fw-suite-kernel-smp TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/fw)
# The installation image leaves the filter out: its options are unknown.
vemox_guest_test(user-fw-suite-kernel-boot TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/fw)
