# Multicast routing and address translation of the multiprocessor image
# between two PCI LANCE cards on two taps in two network namespaces (root
# only, "skipped" otherwise), the guest's test program acting as the
# routing daemon or setting the translation up, and tshark judging the
# wires' captures.
foreach(case forward pim nat)
    if(case STREQUAL "forward")
        set(name guest-mcast-peers-kernel-smp)
    else()
        set(name guest-mcast-peers-${case}-kernel-smp)
    endif()
    add_test(NAME ${name}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mcast_peers.py --image kernel-smp --case ${case}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "guest;netlab" SKIP_RETURN_CODE 77)
endforeach()
