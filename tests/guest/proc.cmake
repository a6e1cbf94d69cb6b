# The /proc suite as the first program on each image, with profiling asked
# for: what the suite states of the boot is matched here (the command line
# as given, boot time against the clock's start, the processors and their
# interrupt columns, the memory image's page count for the -m size, the
# profiling step of "profile=2").
set(proc_suite_rtc 1999-12-31T23:59:00)  # 946684740 seconds since the epoch
vemox_guest_test(proc-suite-kernel-smp-4 TIMEOUT 150 VERDICT
    EXPECT "^procfs: MemTotal 4[0-9][0-9][0-9][0-9] kB$"
           "^procfs: cmdline \\[console=ttyS0 root=/dev/ram0 init=/tests/procfs VEMOX_TEST_VAR=present profile=2\\]$"
           "^procfs: btime 9466847[34][0-9]$"
           "^procfs: 4 processors$"
           "^procfs: interrupts with IO-APIC-edge in 4 columns$"
           "^procfs: kcore pages 12[12][0-9][0-9]$"
           "^procfs: profile step 4$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 48 --smp 4 --rtc ${proc_suite_rtc} --probe-all-ide
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append "root=/dev/ram0 init=/tests/procfs VEMOX_TEST_VAR=present profile=2"
        -- -global ioapic.version=0x11)
vemox_guest_test(proc-suite-kernel-enterprise-4 TIMEOUT 150 VERDICT
    EXPECT "^procfs: 4 processors$"
           "^procfs: interrupts with IO-APIC-edge in 4 columns$"
           "^procfs: kcore pages 32[0-9][0-9][0-9]$"
           "^procfs: profile step 4$"
    RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 128 --smp 4 --cpu pentium2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append "root=/dev/ram0 init=/tests/procfs VEMOX_TEST_VAR=present profile=2"
        -- -global ioapic.version=0x11)
vemox_guest_test(proc-suite-kernel-boot TIMEOUT 150 VERDICT
    EXPECT "^procfs: 1 processors$" "^procfs: profile step 4$"
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
        --append "root=/dev/ram0 init=/tests/procfs VEMOX_TEST_VAR=present profile=2")
