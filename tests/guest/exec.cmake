# The first program runs from the ext2 root on the initial RAM disk. init=
# names an interpreter script whose interpreter is the exec suite in its
# report mode: the kernel runs the script loader, then the ELF loader, and
# the program prints the arguments, environment and auxiliary vector it got
# (argv[0] "init" gives way to the script's path).
set(exec_root ${CMAKE_BINARY_DIR}/images/root.img.gz)
foreach(variant "kernel-smp;--smp;2" "kernel-boot;--smp;1" "kernel-enterprise;--cpu;pentium2")
    list(GET variant 0 image)
    list(REMOVE_AT variant 0)
    vemox_guest_test(exec-first-program-${image} TIMEOUT 60
        EXPECT "^VFS: Mounted root \\(ext2 filesystem\\)"
               "^argc=4$" "^argv=\\[exec\\]$" "^argv=\\[--report two words\\]$"
               "^argv=\\[/tests/exec\\.d/two-words\\]$" "^argv=\\[word\\]$"
               "^env=\\[HOME=/\\]$" "^env=\\[TERM=vemox\\]$" "^env=\\[K=v\\]$"
               "^aux=16:[0-9a-f]+$" "^aux=15:i[3-6]86$" "^sp16=0$"
        RUN ${CMAKE_BINARY_DIR}/${image} ${variant} --initrd ${exec_root}
            --append "root=/dev/ram0 init=/tests/exec.d/two-words word K=v")
endforeach()

# The exec suite as the first program on every image: arguments, scripts,
# refusals, file mappings, SIGBUS, sendfile, uselib, truncation and core
# files on the writable RAM disk root.
foreach(variant "kernel-smp;--smp;1" "kernel-smp;--smp;2" "kernel-boot;--smp;1"
                "kernel-enterprise;--cpu;pentium2")
    list(GET variant 0 image)
    list(GET variant 2 option)
    list(REMOVE_AT variant 0)
    vemox_guest_test(exec-suite-${image}-${option} TIMEOUT 90 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} ${variant} --initrd ${exec_root}
            --append "root=/dev/ram0 init=/tests/exec")
endforeach()

# The core file of a crashing program, written to an ext2 disk and read on
# the host by readelf.
add_test(NAME guest-exec-core-file
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/exec_core.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>)
set_tests_properties(guest-exec-core-file PROPERTIES TIMEOUT 120 LABELS guest)

# A first program that no loader accepts leaves start-up able to try the
# next one: /sbin/init then runs (and, told "tests", starts its first suite).
vemox_guest_test(exec-init-fallback TIMEOUT 60
    EXPECT "^/tests/runtime: [0-9]+ passed, [0-9]+ failed \\(program\\)$"
    RUN ${CMAKE_BINARY_DIR}/kernel-smp --initrd ${exec_root}
        --append "root=/dev/ram0 init=/tests/exec.d/blank tests")
