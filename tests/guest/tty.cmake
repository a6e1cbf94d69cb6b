# Terminals: the serial driver finds the emulated 16550A UARTs at start-up,
# kernel messages keep reaching the serial console, and in the self-test
# image /dev/console works through the terminal file operations and the
# second line's UART carries bytes through the driver in loopback.
foreach(image kernel-smp kernel-boot)
    vemox_guest_test(${image}-serial-ports TIMEOUT 120
        EXPECT "^Vemox version"
               "^ttyS00 at 0x03f8 \\(irq = 4\\) is a 16550A$"
        EXPECT_PANIC ${no_init_panic}
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1)
endforeach()
vemox_guest_test(kernel-test-serial-loopback TIMEOUT 120 VERDICT
    EXPECT "^ttyS00 at 0x03f8 \\(irq = 4\\) is a 16550A$"
           "^ttyS01 at 0x02f8 \\(irq = 3\\) is a 16550A$"
           "^selftest tty_job_control_blocked_or_ignored: ok"
           "^selftest tty_fasync_sigio: ok"
           "^selftest tty_fasync_helper_list: ok"
           "^tty selftest: written through /dev/console$"
           "^selftest tty_console_file: ok"
           "^selftest tty_serial_loopback: ok"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=tty -- -serial null)

# The framing a "console=ttyS0,<options>" word selects, found in QEMU's own
# trace of the UART parameters.
add_test(NAME guest-serial-console-framing
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/serial_peer.py console --run-qemu ${VEMOX_RUN_QEMU}
                 --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> --timeout 60)
set_tests_properties(guest-serial-console-framing PROPERTIES TIMEOUT 240 LABELS guest)

# A program on the host at the far end of the second serial port (a telnet
# socket, so that it can send a break) drives /tests/serial_peer through
# canonical editing and echo, ^C, XON/XOFF, 8-bit data each way (a megabyte
# out) compared by CRC-32, a break each way and a break as the secure
# attention key; the speeds and framings
# the program sets are found in QEMU's own trace of the UART.
add_test(NAME guest-serial-peer
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/serial_peer.py peer --run-qemu ${VEMOX_RUN_QEMU}
                 --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --timeout 240)
set_tests_properties(guest-serial-peer PROPERTIES TIMEOUT 300 LABELS guest)

# The terminal suite as the first program, on the console.
vemox_guest_test(user-tty-suite TIMEOUT 120 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/tty)

# The pseudo-terminal suite as the first program.
vemox_guest_test(user-pty-suite TIMEOUT 120 VERDICT
    EXPECT "^pty: 256 Unix98 ptys configured$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/pty)

# Scripted exchanges (editing, echo forms, output processing, control
# characters) through a BSD pair in the guest and through the build
# machine's own pair: the transcripts must agree.
add_test(NAME guest-pty-transcripts
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/pty_transcripts.py --run-qemu ${VEMOX_RUN_QEMU} --timeout 100
                 -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-smp
                 -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                 --append "root=/dev/ram0 init=/tests/pty_transcripts")
set_tests_properties(guest-pty-transcripts PROPERTIES TIMEOUT 160 LABELS guest)

# The character devices suite as the first program.
vemox_guest_test(user-chardev-suite TIMEOUT 120 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --append init=/tests/chardev)

# The clock and raw-memory devices held against the emulator: the clock's
# roll-over into 29 February, its interrupts counted in guest time and the
# year QMP reads back; /dev/mem and /proc/kcore against pmemsave and the
# image's text; the profile's hottest counter against its symbols.
add_test(NAME guest-rawdev-session
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/rawdev_session.py --timeout 240 --run-qemu ${VEMOX_RUN_QEMU}
                 --elf ${CMAKE_BINARY_DIR}/kernel-smp.elf
                 -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-smp
                 -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                 --append "root=/dev/ram0 init=/tests/rawdev")
set_tests_properties(guest-rawdev-session PROPERTIES TIMEOUT 300 LABELS guest)

# The virtual console on the VGA text screen, read out of video memory and
# the display: the escape-sequence core against an emulator on the host,
# the console's own tables, the palette, and scrolling with and without
# the display start moving.
foreach(mode no-scroll hardware-scroll blank)
    set(mode_arg "")
    set(qemu_arg "")
    if(mode STREQUAL "hardware-scroll")
        set(mode_arg --scroll)
    elseif(mode STREQUAL "blank")
        # A guest minute passes quickly when the guest clock counts instructions.
        set(mode_arg --blank)
        set(qemu_arg --icount-shift 3)
    endif()
    add_test(NAME guest-vgacon-${mode}
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/vgacon_session.py --timeout 400 ${mode_arg} --
                     --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${qemu_arg}
                     ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                     --append root=/dev/ram0)
    set_tests_properties(guest-vgacon-${mode} PROPERTIES TIMEOUT 450 LABELS guest
                         PASS_REGULAR_EXPRESSION "vgacon session: ok")
endforeach()

# The keyboard, console switching, the screen devices, selection, fonts,
# the PS/2 mouse, the speaker and the system-request keys, driven through
# QMP keys and mouse events and checked against video memory, the screen
# dump and QEMU's own traces. No IDE drive is used: the interfaces are not
# probed, which would take seconds of the boot.
add_test(NAME guest-kbdvt
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/kbdvt_session.py --timeout 300 --
                 --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                 ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                 --append root=/dev/ram0
                 --append "ide0=noprobe ide1=noprobe ide2=noprobe ide3=noprobe ide4=noprobe ide5=noprobe")
set_tests_properties(guest-kbdvt PROPERTIES TIMEOUT 360 LABELS guest
                     PASS_REGULAR_EXPRESSION "kbdvt session: ok")
