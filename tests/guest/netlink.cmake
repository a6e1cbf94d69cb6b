# Netlink, routing netlink, interface ioctls, /proc/net, packet sockets and
# traffic control on the loopback device, from the root image's test
# program and its netlink client, on the multiprocessor and the
# installation image.
foreach(image kernel-smp kernel-boot)
    vemox_guest_test(user-netlink-suite-${image} TIMEOUT 150 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/netlink)
endforeach()
# Neighbour entries and IPv4 addresses through the routing client, against
# /proc/net/arp and the interface ioctls, on eth0 of the emulator's PCI
# LANCE card; the address dump is decoded on the build machine. The
# installation image has the neighbour messages but no address messages.
add_test(NAME guest-netlink-neighaddr-kernel-smp
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/netlink_addr_dump.py --timeout 120 --run-qemu ${VEMOX_RUN_QEMU}
            -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-smp
            -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0
            --append init=/tests/neighaddr --append IMAGE=kernel-smp -- -nic user,model=pcnet)
set_tests_properties(guest-netlink-neighaddr-kernel-smp PROPERTIES TIMEOUT 150 LABELS guest)
vemox_guest_test(user-neighaddr-suite-kernel-boot TIMEOUT 120 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 32 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append root=/dev/ram0 --append init=/tests/neighaddr --append IMAGE=kernel-boot -- -nic user,model=pcnet)
