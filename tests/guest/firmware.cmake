# The PCI list against QEMU's own account of its buses (QMP query-pci), on
# each image, through the direct mechanism and through the firmware's PCI
# BIOS, with an e1000 behind a PCI-to-PCI bridge.
set(pci_bridge_devices -device pci-bridge,id=br1,chassis_nr=1,addr=5 -device e1000,bus=br1,addr=2,netdev=n1
    -netdev user,id=n1)
foreach(variant "kernel-smp;conf1" "kernel-smp;bios" "kernel-boot;conf1" "kernel-enterprise;bios")
    list(GET variant 0 image)
    list(GET variant 1 method)
    if(method STREQUAL "bios")
        set(method_line "^PCI: PCI BIOS revision 2\\.10 entry at 0x[0-9a-f]+$")
    else()
        set(method_line "^PCI: Using configuration type 1$")
    endif()
    set(cpu_args)
    if(image STREQUAL "kernel-enterprise")
        set(cpu_args --cpu pentium2)
    endif()
    add_test(NAME guest-pci-query-${image}-${method}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/pci_query.py --timeout 120 --run-qemu ${VEMOX_RUN_QEMU}
                --expect ${method_line} --expect "^PCI: Probing PCI hardware$"
                -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/${image}
                -m 64 --smp 1 ${cpu_args} --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                --append "root=/dev/ram0 init=/tests/pci pci=${method}" -- ${pci_bridge_devices})
    set_tests_properties(guest-pci-query-${image}-${method} PROPERTIES TIMEOUT 150 LABELS guest)
endforeach()

# /proc/mtrr on the firmware's ranges: text commands, ioctls, refusals.
foreach(variant "kernel-smp;1" "kernel-enterprise;2")
    list(GET variant 0 image)
    list(GET variant 1 cpus)
    vemox_guest_test(mtrr-suite-${image}-${cpus} TIMEOUT 120 VERDICT
        EXPECT "^mtrr: v1\\.35a \\(19990819\\)$" "^mtrr: [0-9]+ registers$"
        RUN ${CMAKE_BINARY_DIR}/${image} -m 64 --smp ${cpus} --cpu pentium2
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append "root=/dev/ram0 init=/tests/mtrr")
endforeach()
# The installation image has no range-register driver.
vemox_guest_test(mtrr-suite-kernel-boot TIMEOUT 120 VERDICT
    EXPECT "^firmware_ranges: skipped"
    RUN ${CMAKE_BINARY_DIR}/kernel-boot -m 64 --smp 1 --cpu pentium2
        --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append "root=/dev/ram0 init=/tests/mtrr")
# After start-up every processor holds the boot processor's registers.
vemox_guest_test(mtrr-every-processor TIMEOUT 120
    EXPECT "^selftest: 4 processors hold the same range registers$"
           "^selftest mtrr_same_on_every_processor: ok$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 4 --cpu pentium2 --append selftest_only=mtrr)

# Power management against the loader's scripted firmware; the driver is
# started by the self-test word (its start-up call belongs to the
# miscellaneous devices). Standby is held six seconds (busy heard), then
# standby, the suspend request after a resume ignored, suspend, power-off
# ending QEMU through the debug exit port (status 0x21 << 1 | 1).
set(apm_script ${CMAKE_CURRENT_SOURCE_DIR}/apm-script.txt)
add_test(NAME guest-apm-scripted-firmware
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/apm_run.py --script ${apm_script} --verdict
            --states busy+,1,2,3 --exit-status 67
            --expect "^apm: BIOS version 1\\.2 Flags 0x03 \\(Driver version 1\\.13\\)$"
            --expect "^apm: Connection version 1\\.2$"
            --expect "^apm: AC on line, battery status unknown, battery life unknown$"
            --timeout 180 --run-qemu ${VEMOX_RUN_QEMU}
            -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-test
            -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
            --append "root=/dev/ram0 init=/tests/apm apm=debug,power-off selftest_only=none")
set_tests_properties(guest-apm-scripted-firmware PROPERTIES TIMEOUT 210 LABELS guest)
# Two processors: the driver stays off but for power-off; /proc/apm gives
# the unknown line.
add_test(NAME guest-apm-smp-power-off
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/apm_run.py --script ${apm_script} --verdict
            --states 3 --exit-status 67
            --expect "^apm: disabled - APM is not SMP safe \\(power off active\\)\\.$"
            --timeout 120 --run-qemu ${VEMOX_RUN_QEMU}
            -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-test
            -m 64 --smp 2 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
            --append "root=/dev/ram0 init=/tests/apm apm=power-off selftest_only=none")
set_tests_properties(guest-apm-smp-power-off PROPERTIES TIMEOUT 150 LABELS guest)
# "apm=off" leaves the firmware alone.
add_test(NAME guest-apm-off
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/apm_run.py --script ${apm_script} --verdict --states ""
            --expect "^apm: disabled on user request\\.$" --expect "^device_and_status: skipped"
            --timeout 90 --run-qemu ${VEMOX_RUN_QEMU}
            -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/kernel-test
            -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
            --append "root=/dev/ram0 init=/tests/apm apm=off selftest_only=none")
set_tests_properties(guest-apm-off PROPERTIES TIMEOUT 120 LABELS guest)
# The firmware's own interface, which the loader connects in real mode when
# the fw_cfg file "opt/vemox/apm-firmware" is present: its fixed status in
# /proc/apm, no events, on the delivered images at one processor.
foreach(image kernel-smp kernel-boot)
    add_test(NAME guest-apm-own-firmware-${image}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/apm_run.py --firmware --verdict --states ""
                --expect "^apm: 1\\.13 1\\.2 0x03 0x01 0xff 0x80 -1% -1 \\?$"
                --timeout 90 --run-qemu ${VEMOX_RUN_QEMU}
                -- --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> ${CMAKE_BINARY_DIR}/${image}
                -m 64 --smp 1 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                --append "root=/dev/ram0 init=/tests/apm firmware")
    set_tests_properties(guest-apm-own-firmware-${image} PROPERTIES TIMEOUT 120 LABELS guest)
endforeach()
