# The first program runs every user suite of /etc/tests from the root image
# on the initial RAM disk; besides every suite passing, the status records
# the files suite prints must agree with debugfs on the image the RAM disk
# was made from.
add_test(NAME guest-user-suites-stat-records
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/user_suites.py --image ${CMAKE_BINARY_DIR}/images/root.img
            --timeout 240 --run-qemu ${VEMOX_RUN_QEMU}
            -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-smp
            -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
            --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
set_tests_properties(guest-user-suites-stat-records PROPERTIES TIMEOUT 270 LABELS guest)
