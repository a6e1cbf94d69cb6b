# CD-ROM volumes from the guest: volumes written on the host by our own
# writer (tools/iso), given as IDE disks, mounted by the checker with
# various options; its listings and file checksums are compared with the
# tree the writer was given. Damaged volumes must mount or fail cleanly.
vemox_user_program(iso-check ${CMAKE_CURRENT_SOURCE_DIR}/isofs/iso_check.cpp)
foreach(case volume others damaged)
    add_test(NAME guest-isofs-${case}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/isofs/iso_test.py --case ${case}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                --checker $<TARGET_FILE:iso-check>)
    set_tests_properties(guest-isofs-${case} PROPERTIES TIMEOUT 150 LABELS guest)
endforeach()
# The same volume in the other two images.
foreach(image kernel-enterprise kernel-boot)
    add_test(NAME guest-isofs-volume-${image}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/isofs/iso_test.py --case volume --image ${image}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                --checker $<TARGET_FILE:iso-check>)
    set_tests_properties(guest-isofs-volume-${image} PROPERTIES TIMEOUT 150 LABELS guest)
endforeach()
