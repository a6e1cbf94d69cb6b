# TCP over the loopback device, from the root image's test program, on the
# multiprocessor and the installation image; and on two processors, where
# the ends of a connection run at once.
vemox_guest_test(user-tcp-suite-kernel-smp-2 TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/tcp)
foreach(image kernel-smp kernel-boot)
    vemox_guest_test(user-tcp-suite-${image} TIMEOUT 150 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/tcp)
    # How connections and connect attempts end: a connect after a refusal,
    # a window smaller than a segment, a corked close, a close lingering
    # past the timers' reach, nothing left listed after a close.
    vemox_guest_test(user-tcp-ends-${image} TIMEOUT 120 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/tcp_ends)
endforeach()
