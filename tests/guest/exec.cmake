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

# The exec suite as the first program: arguments, scripts, refusals, file
# mappings, SIGBUS, truncation and core files on the writable RAM disk root.
foreach(smp 1 2)
    vemox_guest_test(exec-suite-kernel-smp-smp${smp} TIMEOUT 90 VERDICT
        RUN ${CMAKE_BINARY_DIR}/kernel-smp --smp ${smp} --initrd ${exec_root}
            --append "root=/dev/ram0 init=/tests/exec")
endforeach()
