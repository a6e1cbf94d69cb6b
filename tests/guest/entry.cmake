# Entry, traps and interrupt lines in the self-test image: the self-tests
# run (system calls by int 0x80, user-access fix-ups, the clock line), and
# with the boot word "entry_oops_test" a kernel-mode divide error prints
# the oops report.
vemox_guest_test(entry-selftests TIMEOUT 120 VERDICT
    EXPECT "selftest entry_syscall_numbers: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=entry)

vemox_guest_test(entry-oops-report TIMEOUT 120
    EXPECT "divide error: 0000$"
           "CPU:    0$"
           "EIP:    0010:\\[<c0[0-9a-f]+>\\]$"
           "EFLAGS: [0-9a-f]{8}$"
           "eax: [0-9a-f]{8}   ebx: [0-9a-f]{8}   ecx: [0-9a-f]{8}   edx: 00000000$"
           "esi: [0-9a-f]{8}   edi: [0-9a-f]{8}   ebp: [0-9a-f]{8}   esp: [0-9a-f]{8}$"
           "ds: 0018   es: 0018   ss: 0018$"
           "Process [a-z]+ \\(pid: [0-9]+, process nr: [0-9]+, stackpage=c[0-9a-f]{7}\\)$"
           "Stack: ([0-9a-f]{8} )+$"
           "Call Trace: (\\[<c0[0-9a-f]{6}>\\] )+"
           "Code: ([0-9a-f]{2} ){20}$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append entry_oops_test)
