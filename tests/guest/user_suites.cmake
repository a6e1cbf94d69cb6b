# The first program runs every user suite of /etc/tests from the root image
# on the initial RAM disk and restarts the machine; every suite must pass and
# the status records the files suite prints must agree with debugfs on the
# image the RAM disk was made from. One processor and two, and the
# uniprocessor installation build.
foreach(variant "kernel-smp;1" "kernel-smp;2" "kernel-boot;1")
    list(GET variant 0 image)
    list(GET variant 1 smp)
    add_test(NAME guest-user-suites-${image}-smp${smp}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/user_suites.py --image ${CMAKE_BINARY_DIR}/images/root.img
                --timeout 240 --run-qemu ${VEMOX_RUN_QEMU}
                -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/${image}
                -m 64 --smp ${smp} --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
    set_tests_properties(guest-user-suites-${image}-smp${smp} PROPERTIES TIMEOUT 270 LABELS guest)
endforeach()
