# Group memberships and the multicast routing daemon's interface over the
# loopback device, from the root image's test program; the installation
# image has the group lists only.
foreach(image kernel-smp kernel-boot)
    vemox_guest_test(user-mcast-suite-${image} TIMEOUT 150 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/mcast)
endforeach()
