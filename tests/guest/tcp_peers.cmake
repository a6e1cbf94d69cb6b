# TCP of each image against real peers on the emulator's PCI LANCE card,
# judged by tshark on the wire's capture: the host kernel's TCP through a
# tap in a network namespace (root only, "skipped" otherwise) and the
# emulator's user network with a forwarded port.
foreach(image kernel-smp kernel-boot kernel-enterprise)
    foreach(wire tap user)
        add_test(NAME guest-tcp-peers-${wire}-${image}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_peers.py --image ${image} --wire ${wire}
                    --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
        # 16 MB each way and tshark over the whole capture: about 30 s on an
        # idle machine, several times that beside a full parallel run.
        set_tests_properties(guest-tcp-peers-${wire}-${image} PROPERTIES TIMEOUT 600 LABELS "guest;netlab"
                             SKIP_RETURN_CODE 77)
    endforeach()
endforeach()
