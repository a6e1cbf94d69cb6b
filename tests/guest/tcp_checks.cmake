# TCP of the multiprocessor image against the host kernel in a network
# namespace (root only, "skipped" otherwise): resets, the guest closing
# first, 16 MB through a relay that drops segments, a SYN flood met with
# cookies, cookie ages and bad ACKs, TIME-WAIT, small writes (no hold-back,
# cork), keepalive, urgent data, MSG_WAITALL, path MTU and a port
# unreachable, each judged by tshark on the wire's capture.
foreach(check resets close relay flood cookies timewait small keepalive urgent pmtu unreach)
    add_test(NAME guest-tcp-checks-${check}-kernel-smp
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_checks.py --image kernel-smp --check ${check}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
    set_tests_properties(guest-tcp-checks-${check}-kernel-smp PROPERTIES TIMEOUT 240 LABELS "guest;netlab"
                         SKIP_RETURN_CODE 77)
endforeach()
# The lossy relay on the other two images.
foreach(image kernel-boot kernel-enterprise)
    add_test(NAME guest-tcp-checks-relay-${image}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tcp_checks.py --image ${image} --check relay
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
    set_tests_properties(guest-tcp-checks-relay-${image} PROPERTIES TIMEOUT 240 LABELS "guest;netlab"
                         SKIP_RETURN_CODE 77)
endforeach()
