# Multicast forwarding of the multiprocessor image between two PCI LANCE
# cards on two taps in two network namespaces (root only, "skipped"
# otherwise), the guest's test program acting as the routing daemon and
# tshark judging the receiving wire's capture.
add_test(NAME guest-mcast-peers-kernel-smp
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mcast_peers.py --image kernel-smp
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
set_tests_properties(guest-mcast-peers-kernel-smp PROPERTIES TIMEOUT 300 LABELS guest SKIP_RETURN_CODE 77)
