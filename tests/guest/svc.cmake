# The reboot call's restart ends a QEMU run under -no-reboot, through the
# keyboard controller and through the BIOS reset entry ("reboot=b").
foreach(variant "kbd;selftest_restart selftest_only=svc;keyboard controller"
                "bios;selftest_restart reboot=b selftest_only=svc;BIOS reset entry")
    list(GET variant 0 name)
    list(GET variant 1 words)
    list(GET variant 2 path)
    add_test(NAME guest-svc-restart-${name}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/restart_test.py --timeout 60 --run-qemu ${VEMOX_RUN_QEMU}
                --expect "selftest svc_idle_and_reboot_checks: ok$"
                --expect "selftest: restarting through the ${path}$"
                --expect "Restarting system\\.$"
                -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                ${CMAKE_BINARY_DIR}/kernel-test -m 32 --smp 1 --append ${words})
    set_tests_properties(guest-svc-restart-${name} PROPERTIES TIMEOUT 90 LABELS guest)
endforeach()
# halt stops every processor for good: after "System halted." a background
# writer writes no more, the shell takes no command, QEMU runs on with each
# processor halted with interrupts off (one and two processors, and the
# uniprocessor build).
foreach(variant "smp-1;kernel-smp;1" "smp-2;kernel-smp;2" "boot;kernel-boot;1")
    list(GET variant 0 name)
    list(GET variant 1 image)
    list(GET variant 2 cpus)
    add_test(NAME guest-svc-halt-${name}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/halt_session.py --timeout 120 --cpus ${cpus} --
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                ${CMAKE_BINARY_DIR}/${image} -m 64 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                --append root=/dev/ram0)
    set_tests_properties(guest-svc-halt-${name} PROPERTIES TIMEOUT 150 LABELS guest
        PASS_REGULAR_EXPRESSION "halt session: ok")
endforeach()
