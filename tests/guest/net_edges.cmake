# Socket calls at their edges (null addresses with a length, accepted
# connections of a listener with memberships, the error queue's bytes, a
# listener's hold on its port), as the first program of each image.
foreach(variant "kernel-smp;-m;64;--smp;2" "kernel-enterprise;-m;128;--smp;2;--cpu;pentium2"
                "kernel-boot;-m;32;--smp;1")
    list(GET variant 0 image)
    list(SUBLIST variant 1 -1 machine)
    vemox_guest_test(user-net-edges-${image} TIMEOUT 90 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} ${machine}
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/net_edges)
endforeach()
