# IPv4 and group membership of the multiprocessor and the installation
# image against the host kernel through a tap in a network namespace (root
# only, "skipped" otherwise), judged on the wire and by the guest's
# counters.
foreach(image kernel-smp kernel-boot)
    add_test(NAME guest-ipv4-peers-${image}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_peers.py --image ${image}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
    set_tests_properties(guest-ipv4-peers-${image} PROPERTIES TIMEOUT 240 LABELS "guest;netlab" SKIP_RETURN_CODE 77)
endforeach()
