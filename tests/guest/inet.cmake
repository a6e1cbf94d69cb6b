# UDP and raw IPv4 sockets over the loopback device, from the root image's
# test program, on the multiprocessor and the installation image.
foreach(image kernel-smp kernel-boot)
    vemox_guest_test(user-inet-suite-${image} TIMEOUT 150 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/inet)
endforeach()
# Policy rules over routing netlink and the IPv4 settings under /proc/sys,
# on the multiprocessor image.
vemox_guest_test(user-rules-suite-kernel-smp TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/rules)
# The installation image set up by ioctls (address, netmask, default route,
# static and published ARP entries) over the LANCE glue loaded as a module,
# on the emulator's user network: its gateway answers pings.
vemox_guest_test(user-boot-setup-kernel-boot TIMEOUT 150 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 32 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append root=/dev/ram0 --append init=/tests/boot_setup -- -nic user,model=pcnet)
