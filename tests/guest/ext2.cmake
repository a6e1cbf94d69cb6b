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

# Volumes whose block pointers name the file system's own metadata (or lie
# past it, or name their own indirect block): writes, truncation and unlinks
# through them are refused, the other files stay intact and the messages
# stay few. Volumes whose geometry or root inode is unusable are refused at
# mount and left byte for byte as they were. The campaign plants such
# pointers at random.
vemox_user_program(ext2-ops ${CMAKE_CURRENT_SOURCE_DIR}/ext2/ext2_ops.cpp)
foreach(case itable-append itable-truncate itable-truncate-strict itable-unlink slot-superblock dind-bitmap
             dind-self inodes-per-group table-marked-free stale-names stale-names-many-groups dir-alias
             table-overrun descriptor-overlap copy-overlap copy-overlap-backups root-inode)
    add_test(NAME guest-ext2-damage-${case}
        COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ext2/ext2_damage_test.py --case ${case}
                --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                --checker $<TARGET_FILE:ext2-ops>)
    set_tests_properties(guest-ext2-damage-${case} PROPERTIES TIMEOUT 150 LABELS guest)
endforeach()
add_test(NAME guest-ext2-damage-campaign
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/ext2/ext2_damage_test.py --campaign 0x5eed --images 12
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:ext2-ops>)
set_tests_properties(guest-ext2-damage-campaign PROPERTIES TIMEOUT 900 LABELS "guest;long")
