# Process accounting, disk quotas and raw devices, each judged on the host
# afterwards (tests/guest/disk_services.py): the accounting file read by
# the build machine's accounting tools, the quota file against debugfs,
# the raw writes against the disk image. The images with these services
# run them with four processors; the installation image refuses both calls.
foreach(image kernel-smp kernel-enterprise)
    foreach(case acct quota raw)
        add_test(NAME guest-disk-services-${case}-${image}
            COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/disk_services.py ${case} --build ${CMAKE_BINARY_DIR}
                    --loader $<TARGET_FILE:vemox-loader> --image ${image} --smp 4 --timeout 150)
        set_tests_properties(guest-disk-services-${case}-${image} PROPERTIES TIMEOUT 200 LABELS guest SKIP_RETURN_CODE 77)
    endforeach()
endforeach()
add_test(NAME guest-disk-services-nosys-kernel-boot
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/disk_services.py nosys --build ${CMAKE_BINARY_DIR}
            --loader $<TARGET_FILE:vemox-loader> --image kernel-boot --timeout 90)
set_tests_properties(guest-disk-services-nosys-kernel-boot PROPERTIES TIMEOUT 120 LABELS guest SKIP_RETURN_CODE 77)
