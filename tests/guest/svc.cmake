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
