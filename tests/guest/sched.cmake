# Scheduler, timers, clock and processor identification in the self-test
# image, its scheduler self-tests only (the others run in their own tests).
# With the guest clock counting instructions the tick rate is exact; the
# CMOS clock starts at a known time and the time of day must follow it. The
# clock runs at 8 ns an instruction: the start-up's calibrations wait fixed
# guest times, which then cost an eighth of the instructions.
vemox_guest_test(sched-selftests TIMEOUT 420 VERDICT
    EXPECT "Detected [0-9]+ kHz processor\\.$"
           "Calibrating delay loop\\.\\.\\. [0-9]+\\.[0-9][0-9] BogoMIPS$"
           "Checking 'hlt' instruction\\.\\.\\. OK\\.$"
           "selftest sched_cpuinfo: ok$"
           "selftest sched_wait_queue_and_semaphore_wake: ok$"
           "selftest sched_real_time_runs_first: ok$"
           "selftest sched_threads_take_turns: ok$"
           "selftest sched_timers_fire_in_order: ok$"
           "sched: time of day 9466847[4-9][0-9]$"
           "sched: time of day went back 0 times$"
           "sched: 100 ticks in 100[0-9][0-9][0-9][0-9] us$"
           "selftest sched_tick_rate: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --icount-shift 3 --rtc 1999-12-31T23:59:00
        --append selftest_icount --append selftest_only=sched)

# /proc/cpuinfo's text and the identification on the processor models QEMU
# offers: each row gives the model, then the expected family, model, model
# name, stepping and flag lines.
function(sched_cpuinfo_test cpu family model name stepping flags)
    vemox_guest_test(sched-cpuinfo-${cpu} TIMEOUT 240 VERDICT
        EXPECT "cpuinfo: processor\t: 0$"
               "cpuinfo: vendor_id\t: GenuineIntel$"
               "cpuinfo: cpu family\t: ${family}$"
               "cpuinfo: model\t\t: ${model}$"
               "cpuinfo: model name\t: ${name}$"
               "cpuinfo: stepping\t: ${stepping}$"
               "cpuinfo: fdiv_bug\t: no$"
               "cpuinfo: hlt_bug\t\t: no$"
               "cpuinfo: fpu\t\t: yes$"
               "cpuinfo: flags\t\t: ${flags}$"
               "cpuinfo: bogomips\t: [0-9]+\\.[0-9][0-9]$"
        ${ARGN}
        RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --icount-shift 3 --cpu ${cpu}
            --append selftest_icount --append selftest_only=sched)
endfunction()
# Without a time-stamp counter the time of day comes from the 8254 and must
# never go back.
sched_cpuinfo_test(486 4 8 "486 DX/4" 0 "fpu pse" "sched: time of day went back 0 times$")
sched_cpuinfo_test(pentium 5 4 "Pentium MMX" 3 "fpu de pse tsc msr mce cx8 apic mmx")
sched_cpuinfo_test(pentium2 6 5 "Celeron \\(Covington\\)" 2
    "fpu de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 mmx fxsr")
sched_cpuinfo_test(pentium3 6 7 "Pentium III \\(Katmai\\)" 3
    "fpu de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 mmx fxsr xmm")
sched_cpuinfo_test(qemu32 6 6 "Mobile Pentium II" 3
    "fpu de pse tsc msr pae mce cx8 apic sep pge cmov pat mmx fxsr xmm 26")

# The Pentium gets the F00F workaround; the others do not.
vemox_guest_test(sched-f00f-pentium TIMEOUT 120 VERDICT
    EXPECT "Intel Pentium with F0 0F bug - workaround enabled\\.$"
           "cpuinfo: f00f_bug\t: yes$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --cpu pentium --append selftest_only=sched_cpuinfo)

# "no-hlt" and "no387" act.
vemox_guest_test(sched-no-hlt TIMEOUT 120 VERDICT
    EXPECT "Checking 'hlt' instruction\\.\\.\\. disabled$"
           "cpuinfo: hlt_bug\t\t: yes$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append no-hlt --append selftest_only=sched_cpuinfo)
vemox_guest_test(sched-no387 TIMEOUT 120 VERDICT
    EXPECT "Checking 'hlt' instruction\\.\\.\\. OK\\.$"
           "cpuinfo: fpu\t\t: no$"
           "cpuinfo: fpu_exception\t: no$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append no387 --append selftest_only=sched_cpuinfo)
