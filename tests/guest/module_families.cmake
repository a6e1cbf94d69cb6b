# Modules of every family of exports on each image, one boot each: /proc/ksyms
# against the export table, then a /proc entry, a character set, a protocol
# family, a block driver, an IDE subdriver, a firewall and a RAID personality
# loaded, used and removed.
foreach(image kernel-smp kernel-boot kernel-enterprise)
    set(cpu_args "")
    if(image STREQUAL "kernel-enterprise")
        set(cpu_args --cpu pentium2)
    endif()
    vemox_guest_test(user-module-families-${image} TIMEOUT 90 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp 1 ${cpu_args}
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0
            --append init=/tests/module_families)
endforeach()
# The module suite with the full root image, whose /lib/modules holds every
# image's objects: modprobe must take the running image's own, also where
# another image's object would link (the enterprise image's exports carry
# the same versions as the multiprocessor image's).
foreach(image kernel-boot kernel-enterprise)
    set(machine -m 32)
    if(image STREQUAL "kernel-enterprise")
        set(machine -m 128 --cpu pentium2)
    endif()
    vemox_guest_test(user-modules-${image} TIMEOUT 120 VERDICT
        RUN ${CMAKE_BINARY_DIR}/${image} ${machine} --smp 1
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0
            --append init=/tests/modules)
endforeach()
