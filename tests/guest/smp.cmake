# Several processors: every one the firmware names starts, the boot options
# that limit them, boards whose processors have no local APIC, and the
# suites with four processors on both multiprocessor images. The I/O APIC
# is shown as version 0x11 (one run keeps the emulator's default, which the
# register dump reports as unexpected and which works all the same).
set(smp_ioapic -- -global ioapic.version=0x11)
foreach(n 2 4 8)
    vemox_guest_test(smp-start-kernel-smp-${n} TIMEOUT 120
        EXPECT "^Booting processor 1 eip 2000$"
               "^Total of ${n} processors activated \\([0-9]+\\.[0-9][0-9] BogoMIPS\\)\\.$"
               "^ENABLING IO-APIC IRQs$" "^\\.+ done\\.$"
        EXPECT_PANIC ${no_init_panic}
        RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp ${n} ${smp_ioapic})
    vemox_guest_test(smp-start-kernel-enterprise-${n} TIMEOUT 120
        EXPECT "^Total of ${n} processors activated \\([0-9]+\\.[0-9][0-9] BogoMIPS\\)\\.$"
               "^checking TSC synchronization across CPUs: "
        EXPECT_PANIC ${no_init_panic}
        RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 128 --smp ${n} --cpu pentium2 ${smp_ioapic})
endforeach()
vemox_guest_test(smp-default-ioapic-version-warns TIMEOUT 120
    EXPECT "^Total of 2 processors activated" "^ WARNING: unexpected IO-APIC, please report it$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 2)
vemox_guest_test(smp-maxcpus-1 TIMEOUT 120
    EXPECT "^CPU #1 not responding\\. Removing from cpu_online_map\\.$"
           "^CPU #2 not responding\\. Removing from cpu_online_map\\.$"
           "^CPU #3 not responding\\. Removing from cpu_online_map\\.$"
           "^Error: only one processor found\\.$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 4 --append maxcpus=1 ${smp_ioapic})
# A board whose processors have no local APIC runs the boot processor alone.
foreach(n 1 2 4)
    vemox_guest_test(smp-486-no-local-apic-${n} TIMEOUT 120
        EXPECT "^SMP: the processor has no local APIC, running on one processor\\.$"
               "^SMP motherboard not detected\\. Using dummy APIC emulation\\.$"
        EXPECT_PANIC ${no_init_panic}
        RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp ${n} --cpu 486)
endforeach()

# The suites (interval timers and the charge of a busy second included).
set(suites_root --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                --append "root=/dev/ram0 tests VEMOX_TEST_VAR=present")
vemox_guest_test(smp-suites-kernel-smp-4 TIMEOUT 300 VERDICT
    EXPECT "^Total of 4 processors activated"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 4 ${suites_root} ${smp_ioapic})
vemox_guest_test(smp-suites-kernel-enterprise-4 TIMEOUT 300 VERDICT
    EXPECT "^Total of 4 processors activated"
    RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 128 --smp 4 --cpu pentium2 ${suites_root} ${smp_ioapic})
# "nosmp": the local timer of the one processor and the clock interrupt
# must not both charge the ticks; "noapic": the lines stay on the 8259A.
vemox_guest_test(smp-suites-nosmp TIMEOUT 300 VERDICT
    EXPECT "^SMP mode deactivated, forcing use of dummy APIC emulation\\.$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 4 ${suites_root} --append nosmp ${smp_ioapic})
vemox_guest_test(smp-suites-noapic TIMEOUT 300 VERDICT
    EXPECT "^Total of 4 processors activated"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 4 ${suites_root} --append noapic ${smp_ioapic})

# What the hardware holds after start-up, read through QEMU's monitor.
foreach(variant "kernel-smp;4;--smp" "kernel-enterprise;4;--cpu;pentium2;--smp" "kernel-smp;8;--smp")
    list(GET variant 0 image)
    list(GET variant 1 n)
    list(SUBLIST variant 2 -1 opts)
    add_test(NAME guest-smp-monitor-${image}-${n}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/smp_monitor.py --cpus ${n} --timeout 120
                --run-qemu ${VEMOX_RUN_QEMU}
                -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                ${CMAKE_BINARY_DIR}/${image} -m 128 ${opts} ${n} -- -global ioapic.version=0x11)
    set_tests_properties(guest-smp-monitor-${image}-${n} PROPERTIES TIMEOUT 150 LABELS guest)
endforeach()

# The requests between processors and the per-processor profile, from
# inside a four-processor kernel.
vemox_guest_test(smp-selftests-4 TIMEOUT 120 VERDICT
    EXPECT "^Total of 4 processors activated"
           "selftest smp_buffer_heads_handed_back_come_back_once: ok$"
           "selftest smp_profile_ticks_counted: ok$"
           "selftest smp_profiling_multiplier_bounds: ok$"
           "selftest smp_call_function_reaches_every_other_processor: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 4 --append profile=2 --append selftest_only=smp ${smp_ioapic})
