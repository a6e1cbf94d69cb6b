# ext2 from the guest: volumes made on the host (mke2fs with 1, 2 and 4 KB
# blocks and revisions 0 and 1, genext2fs) mounted as root from the RAM
# disk, gzip-compressed or not, their files compared byte for byte with
# what the host wrote, sparse files through the indirect levels included.
vemox_user_program(ext2-check ${CMAKE_CURRENT_SOURCE_DIR}/ext2/ext2_check.cpp)
set(ext2_cases read-1k-rev1 read-1k-rev0 read-2k-rev1 read-4k-rev1 read-4k-rev0
    read-2k-initrd read-2k-initrd-gz read-4k-initrd read-4k-initrd-gz
    write-1k write-1k-rev0 write-4k root-not-directory)
find_program(GENEXT2FS genext2fs)
if(GENEXT2FS)
    list(APPEND ext2_cases read-genext2fs)
endif()
foreach(case ${ext2_cases})
    add_test(NAME guest-ext2-${case}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ext2/ext2_test.py --case ${case}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                --checker $<TARGET_FILE:ext2-check>)
    set_tests_properties(guest-ext2-${case} PROPERTIES TIMEOUT 150 LABELS guest)
endforeach()
