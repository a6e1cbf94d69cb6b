# Faults found by hostile programs and inputs, checked in the self-test
# image: the start-up interrupt gate entered while the console lock is held
# returns, the memory report has all its lines, and the core-dump user
# record has its sizes.
vemox_guest_test(faults-selftests TIMEOUT 120 VERDICT
    EXPECT "selftest faults_dump_thread_sizes: ok$"
           "^Mem-info:$"
           "^Free swap: +[0-9]+kB$"
           "^[0-9]+ pages of RAM$"
           "^[0-9]+ pages in file cache$"
           "^[0-9]+ pages in page cache$"
           "^[0-9]+ pages in page table cache$"
           "^Buffer memory: +[0-9]+kB$"
           "^Networking buffers in use          : [0-9]+$"
           "^Total network buffer allocations   : [0-9]+$"
           "^Total failed network buffer allocs : 0$"
           "^IP fragment buffer size            : 0$"
           "selftest faults_memory_report: ok$"
           "start-up gate test begins$"
           "^start-up gate printer with the console free$"
           "start-up gate test ends$"
           "selftest faults_start_up_gate_never_waits_for_the_console: ok$"
           # The socket layer through the test image's loop-back family.
           "selftest net_socket_layer_through_a_loop_family: ok$"
           # The network devices: loopback, frame paths, registration.
           "selftest netdev_ethernet_headers_by_table: ok$"
           "selftest netdev_register_events_and_unit_names: ok$"
           "selftest netdev_frames_through_loopback: ok$"
           "selftest netdev_loopback_alone_after_start_up: ok$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=faults,net,netdev)

# kernel-enterprise on a processor it cannot run on stops with its reason,
# printed before any code compiled for a 686 runs; a 686 still boots.
foreach(case "486|Kernel compiled for Pentium\\+, requires TSC"
             "pentium|Kernel compiled for PPro\\+, assumes local APIC without read-before-write bug"
             "pentium2,-cmov|Kernel compiled for PPro\\+, requires CMOV"
             "pentium2,-tsc|Kernel compiled for Pentium\\+, requires TSC")
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 cpu)
    list(GET parts 1 reason)
    string(REGEX REPLACE "[^a-z0-9]+" "-" tag "${cpu}")
    vemox_guest_test(kernel-enterprise-refuses-${tag} TIMEOUT 60
        EXPECT_PANIC "^Kernel panic: ${reason}$"
        RUN ${CMAKE_BINARY_DIR}/kernel-enterprise -m 64 --smp 1 --cpu ${cpu})
endforeach()

# An oops in a bottom half stops the machine with one panic, instead of
# killing the interrupted task and scheduling from the interrupt, which
# oopsed again without end.
vemox_guest_test(faults-oops-in-interrupt TIMEOUT 60
    EXPECT "Unable to handle kernel NULL pointer dereference at virtual address 00000000$"
           "^Oops: 0002$"
    EXPECT_PANIC "^Kernel panic: Fatal exception in interrupt$"
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --append selftest_only=oops_in_interrupt)
