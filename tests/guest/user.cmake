# The first program from an ext2 root: init runs every suite listed in the
# image's /etc/tests (with "tests" on the command line) and sums the
# verdicts; each image boots to the same program.
set(root_image ${CMAKE_BINARY_DIR}/images/root.img)
vemox_guest_test(user-suites-smp-ram0 TIMEOUT 300 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2
        --initrd ${root_image}.gz --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
vemox_guest_test(user-suites-boot-ram0 TIMEOUT 300 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 32 --smp 1
        --initrd ${root_image}.gz --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
vemox_guest_test(user-suites-enterprise-ram0 TIMEOUT 300 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 128 --smp 2 --cpu pentium2
        --initrd ${root_image}.gz --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
# Root on the first IDE disk (a snapshot: the image stays as built).
vemox_guest_test(user-suites-smp-hda TIMEOUT 300 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2 --hda ${root_image}
        --append "root=/dev/hda rw tests VEMOX_TEST_VAR=present" -- -snapshot)

# The shell on the serial console, used as a person would.
add_test(NAME guest-user-shell-session
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell_session.py --timeout 120 --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${root_image}.gz --append root=/dev/ram0)
set_tests_properties(guest-user-shell-session PROPERTIES TIMEOUT 150 LABELS guest
    PASS_REGULAR_EXPRESSION "shell session: ok")

# With an initial RAM disk and another root, the RAM disk's "/vemoxrc" runs
# first; then the real root is mounted and the RAM disk stays reachable under
# "/initrd" (listed here by the first program).
vemox_guest_test(user-vemoxrc-then-real-root TIMEOUT 90
    EXPECT "^the initial RAM disk's program ran /vemoxrc$"
           "^VFS: Mounted root \\(ext2 filesystem\\)"
           "^vemoxrc$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${CMAKE_BINARY_DIR}/images/vemoxrc.img.gz
        --hda ${root_image} --append "root=/dev/hda init=/bin/ls /initrd" -- -snapshot)

# select and poll with a guest clock that counts instructions, so that the
# time select writes back is exact; the first program is the suite itself.
vemox_guest_test(user-poll-exact-time TIMEOUT 240 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --icount
        --initrd ${root_image}.gz --append "root=/dev/ram0 init=/tests/poll VEMOX_EXACT_TIME=1")
# Every suite with four processors.
vemox_guest_test(user-suites-smp4-ram0 TIMEOUT 300 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 4
        --initrd ${root_image}.gz --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
