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
# At 8 ns an instruction the start-up's calibrations cost fewer of them.
vemox_guest_test(user-poll-exact-time TIMEOUT 240 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --icount-shift 3
        --initrd ${root_image}.gz --append "root=/dev/ram0 init=/tests/poll VEMOX_EXACT_TIME=1")
# Every suite with four processors.
vemox_guest_test(user-suites-smp4-ram0 TIMEOUT 300 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 4
        --initrd ${root_image}.gz --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
# A person's session on the console: ^C, the tree that mkdir -p, cp, mv,
# ln -s and rm -r leave (listed by debugfs on the host), a full disk, df
# against dumpe2fs, and poweroff ending QEMU with status 0.
add_test(NAME guest-user-console-session
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/console_session.py --timeout 180
            --root-image ${root_image} --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp -m 64)
set_tests_properties(guest-user-console-session PROPERTIES TIMEOUT 240 LABELS guest
    PASS_REGULAR_EXPRESSION "console session: ok")
# poweroff, reboot and halt leave the root (an IDE disk), a data disk and a
# disk mounted inside it clean for the host's e2fsck, with what was written
# on them; a file system held open for writing is named and the machine
# goes down all the same.
add_test(NAME guest-user-shutdown-session
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/shutdown_session.py --timeout 240 --root-image ${root_image} --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp -m 64)
set_tests_properties(guest-user-shutdown-session PROPERTIES TIMEOUT 300 LABELS guest
    PASS_REGULAR_EXPRESSION "shutdown session: ok")
# Read-only mounts on the installation build: an ext2 disk mounted by the
# first program from an /etc/mounts line with "ro", with "mount -r" and by
# that line with the mount tool (writes fail, the disk is unchanged
# afterwards), and a CD image in the IDE CD-ROM drive.
add_test(NAME guest-user-mount-read-only
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mount_readonly.py --timeout 150 --root-image ${root_image} --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-boot -m 32)
set_tests_properties(guest-user-mount-read-only PROPERTIES TIMEOUT 180 LABELS guest
    PASS_REGULAR_EXPRESSION "mount read-only: ok")
# Device files and data disks on the installation build: a data disk made
# by the README's command mounts and one of 256-byte inodes is refused with
# the kernel's reason; nodes made by mknod work and its refusals say why;
# the root images' files for the second floppy, loop, RAID, SCSI disk and
# CD-ROM devices reach their drivers.
add_test(NAME guest-user-device-files
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/device_files.py --timeout 150 --readme ${CMAKE_SOURCE_DIR}/README.md
            --root-image ${root_image} --smp-root-image ${CMAKE_BINARY_DIR}/images/root-smp.img --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-boot -m 32
            --initrd ${root_image}.gz --append root=/dev/ram0)
set_tests_properties(guest-user-device-files PROPERTIES TIMEOUT 180 LABELS guest
    PASS_REGULAR_EXPRESSION "device files: ok")

# QEMU's exit status carries the verdict, as tools/boot --append tests
# gives it to a script: 0 when nothing failed, 2N+1 (the test exit port)
# when N tests failed, so 3 for the one here, 1 after a kernel panic.
set(exit_status_driver ${CMAKE_CURRENT_SOURCE_DIR}/exit_status.py)
add_test(NAME guest-exit-status-all-suites-pass
    COMMAND python3 ${exit_status_driver} --want 0 --timeout 300 --expect "^0*[1-9][0-9]* passed, 0 failed$" --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp
            --initrd ${root_image}.gz --append root=/dev/ram0 --append tests)
set_tests_properties(guest-exit-status-all-suites-pass PROPERTIES TIMEOUT 330 LABELS guest)
add_test(NAME guest-exit-status-failing-suite
    COMMAND python3 ${exit_status_driver} --want 3 --timeout 120 --expect "^[0-9]+ passed, 1 failed$" --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp
            --initrd ${CMAKE_BINARY_DIR}/images/failing-suite.img.gz --append root=/dev/ram0 --append tests)
set_tests_properties(guest-exit-status-failing-suite PROPERTIES TIMEOUT 150 LABELS guest)
add_test(NAME guest-exit-status-panic
    COMMAND python3 ${exit_status_driver} --want 1 --timeout 120 --expect "Kernel panic: " --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp -m 64
            --cmdline "console=ttyS0 root=/dev/hda")
set_tests_properties(guest-exit-status-panic PROPERTIES TIMEOUT 150 LABELS guest)

# tools/symbolize names the function of a deliberate oops.
add_test(NAME guest-oops-symbolized
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/oops_symbolize.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
set_tests_properties(guest-oops-symbolized PROPERTIES TIMEOUT 180 LABELS guest
    PASS_REGULAR_EXPRESSION "oops symbolize: ok")

# The README's debugger session stops in start_kernel, at its source line
# ("skipped" in a build type without debugging information).
add_test(NAME guest-gdb-breaks-in-start-kernel
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/gdb_session.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --build-type "${CMAKE_BUILD_TYPE}")
set_tests_properties(guest-gdb-breaks-in-start-kernel PROPERTIES TIMEOUT 180 LABELS guest
    PASS_REGULAR_EXPRESSION "gdb session: ok" SKIP_REGULAR_EXPRESSION "gdb session: skipped")

# Every suite twice in one boot, started by hand from the console shell.
add_test(NAME guest-user-suites-twice-by-hand
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/suites_twice.py --timeout 600 --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp -m 64
            --initrd ${root_image}.gz --append root=/dev/ram0)
set_tests_properties(guest-user-suites-twice-by-hand PROPERTIES TIMEOUT 660 LABELS guest
    PASS_REGULAR_EXPRESSION "suites twice: ok")
# The tracing tool's list of calls for a program with fixed calls equals
# the one the user-mode emulator shows for the same program.
add_test(NAME guest-calltrace-matches-emulator
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/calltrace_list.py --program $<TARGET_FILE:trace-fixture>
            --guest-path /tests/trace_fixture --qemu-i386 ${QEMU_I386_USER} --timeout 90
            --run-qemu ${VEMOX_RUN_QEMU} --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-smp
            -m 64 --smp 2 --initrd ${root_image}.gz --append root=/dev/ram0)
set_tests_properties(guest-calltrace-matches-emulator PROPERTIES TIMEOUT 120 LABELS guest
    PASS_REGULAR_EXPRESSION "calltrace: [0-9]+ calls and the exit status agree with the emulator")
# Virtual-8086 mode: the suite as the first program with a second serial
# port, its snippets compared with unicorn's real mode (the system's own
# interpreter carries the python3-unicorn package), on every image.
find_program(VEMOX_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
foreach(variant "kernel-smp;-m;64;--smp;4" "kernel-enterprise;-m;128;--smp;4;--cpu;pentium2"
                "kernel-boot;-m;32;--smp;1")
    list(GET variant 0 image)
    list(SUBLIST variant 1 -1 machine)
    add_test(NAME guest-vm86-real-mode-${image}
        COMMAND ${VEMOX_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/vm86_unicorn.py --timeout 120
                --run-qemu ${VEMOX_RUN_QEMU} --
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/${image}
                ${machine} --initrd ${root_image}.gz --append root=/dev/ram0)
    set_tests_properties(guest-vm86-real-mode-${image} PROPERTIES TIMEOUT 150 LABELS guest
        PASS_REGULAR_EXPRESSION "vm86: [0-9]+ snippets agree with real mode"
        SKIP_REGULAR_EXPRESSION "skipped")
endforeach()
# The shell's descriptor-2 redirections, file-name patterns, jobs stopped
# with ^Z (jobs, fg, bg), the line editor and a script's errors; then the
# small tools and their messages, as a table of cases in one session.
add_test(NAME guest-user-shell-and-tools
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/user_tools_session.py --timeout 150 --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${root_image}.gz --append root=/dev/ram0)
set_tests_properties(guest-user-shell-and-tools PROPERTIES TIMEOUT 180 LABELS guest
    PASS_REGULAR_EXPRESSION "user tools session: ok")
# The README's examples as it writes them, on what tools/boot builds:
# tools/boot to the shell and what "The shell" shows there, calltrace ls,
# the IDE settings write, the test run and its exit status, the disk boot
# and the video mode. tools/boot boots the build under test as it is
# (--no-build): it configures and builds nothing under the other tests.
add_test(NAME guest-readme-examples
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/readme_examples.py --build ${CMAKE_BINARY_DIR} --timeout 240)
set_tests_properties(guest-readme-examples PROPERTIES TIMEOUT 1020 LABELS guest
    PASS_REGULAR_EXPRESSION "readme examples: ok")

# Two mounts on one directory at once, one of them waiting for the second
# IDE disk (the mounts suite's small volume, as a snapshot): only one takes
# the directory, and whatever reported success comes off again.
vemox_guest_test(user-mount-race TIMEOUT 120 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --initrd ${root_image}.gz
        --drive file=${CMAKE_BINARY_DIR}/user/mounts-vol.img,format=raw,if=ide,index=1
        --append root=/dev/ram0 --append init=/tests/mount_race -- -snapshot)

# The signal suite alone on one processor: a frame that cannot be written
# must end its task at once, or the only processor stays in the kernel for
# good (the suites' boots cover two and four processors).
vemox_guest_test(user-signals-smp1 TIMEOUT 120 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1 --initrd ${root_image}.gz
        --append root=/dev/ram0 --append init=/tests/signals)

# A process group killed by an ordinary user while its members fork (odd
# ones with vfork), with SIGKILL and with the signals that end a job by
# their default action (SIGTERM, SIGINT, SIGHUP): no process of the group
# outlives the kill, in any round. Two processors, so that the kill's walk
# runs beside the forks.
vemox_guest_test(user-group-kill-while-forking TIMEOUT 180 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2 --initrd ${root_image}.gz
        --append root=/dev/ram0 --append init=/tests/group_kill)
