# The system-call fuzzer (tests/guest/fuzz/fuzz_run.py): workers as root and
# as ordinary users make fuzzed calls of every family (sockets of every
# family with descriptors passed, System V IPC, ptrace, device requests,
# select and poll, locks, memory calls, and as root modules, sysctl, swap
# and mounts of damaged images), judged by the kernel log, the guest's
# detectors and e2fsck of the disk afterwards.
# The short form: one round with a fixed seed, both kinds of user.
foreach(priv root user)
    set(priv_args "")
    if(priv STREQUAL "user")
        set(priv_args --user)
    endif()
    add_test(NAME guest-fuzz-kernel-smp-${priv}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_run.py --build ${CMAKE_BINARY_DIR}
                --loader $<TARGET_FILE:vemox-loader> --image kernel-smp ${priv_args}
                --seed 0x5eed --calls 300 --workers 4 --ext2-images 4 --stall 120 --timeout 300)
    set_tests_properties(guest-fuzz-kernel-smp-${priv} PROPERTIES TIMEOUT 330 LABELS guest)
endforeach()
# The long form: half an hour of rounds per image and kind of user, with a
# seed from the clock (printed, and named by any failure).
foreach(image kernel-smp kernel-enterprise kernel-boot)
    foreach(priv root user)
        set(priv_args "")
        if(priv STREQUAL "user")
            set(priv_args --user)
        endif()
        add_test(NAME guest-fuzz-long-${image}-${priv}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_run.py --build ${CMAKE_BINARY_DIR}
                    --loader $<TARGET_FILE:vemox-loader> --image ${image} ${priv_args}
                    --calls 1000 --workers 6 --seconds 1800)
        set_tests_properties(guest-fuzz-long-${image}-${priv} PROPERTIES TIMEOUT 2700 LABELS "guest;long")
    endforeach()
endforeach()
# And kernel-enterprise on two processors with freed objects poisoned:
# sockets torn down in a call on one processor while their timers run on
# the other, and any use of a freed sock oopses where it shows.
foreach(priv root user)
    set(priv_args "")
    if(priv STREQUAL "user")
        set(priv_args --user)
    endif()
    add_test(NAME guest-fuzz-long-kernel-enterprise-smp2-${priv}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_run.py --build ${CMAKE_BINARY_DIR}
                --loader $<TARGET_FILE:vemox-loader> --image kernel-enterprise ${priv_args}
                --smp 2 --slab-poison --calls 1000 --workers 6 --seconds 1800)
    set_tests_properties(guest-fuzz-long-kernel-enterprise-smp2-${priv} PROPERTIES TIMEOUT 2700 LABELS "guest;long")
endforeach()
# The supervisor's clean-up of System V IPC, quick and on its own.
vemox_guest_test(fuzz-ipc-cleanup TIMEOUT 60 VERDICT
    RUN ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --smp 1
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0
        --append init=/tests/fuzz_ipc_cleanup)
