# Plain forwarding of the multiprocessor image between two real networks
# and the errors it answers (TTL, path MTU, redirects, martians, bad
# options, unreachables' rate): the guest's two PCI LANCE cards on taps in
# the namespaces "inside" and "outside" (root only, "skipped" otherwise),
# judged by tshark on both wires' captures.
add_test(NAME guest-ipv4-route-peers-kernel-smp
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ipv4_route.py --image kernel-smp
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
set_tests_properties(guest-ipv4-route-peers-kernel-smp PROPERTIES TIMEOUT 240 LABELS "guest;netlab" SKIP_RETURN_CODE 77)
