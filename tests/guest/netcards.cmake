# The LANCE core on a wire through the emulator's PCI LANCE card, judged by
# tshark on the capture; the delivered images claim no card.
add_test(NAME guest-netcards-wire
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/netcards_wire.py --timeout 300
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
set_tests_properties(guest-netcards-wire PROPERTIES TIMEOUT 420 LABELS guest)
foreach(image kernel-smp kernel-boot)
    add_test(NAME guest-netcards-${image}-claims-no-card
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/netcards_wire.py --timeout 120 --delivered ${image}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
    set_tests_properties(guest-netcards-${image}-claims-no-card PROPERTIES TIMEOUT 180 LABELS guest)
endforeach()
# Two test images on one socket wire exchange raw, cooked and 802.3 frames
# through packet sockets, each receiving exactly the bytes sent.
add_test(NAME guest-netcards-pair
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/netcards_wire.py --pair --timeout 240
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
set_tests_properties(guest-netcards-pair PROPERTIES TIMEOUT 300 LABELS guest)
# The same glue as a module on the installation image, on the emulator's
# user network: eth0 reaches the emulated gateway, the module stays while
# the device is up and leaves nothing once removed.
vemox_guest_test(netcards-pcnet-module-kernel-boot TIMEOUT 120 VERDICT
    EXPECT "^pcnet module: the gateway answered$"
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 32 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append root=/dev/ram0 --append init=/tests/pcnet_module -- -nic user,model=pcnet)
