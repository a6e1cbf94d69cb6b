# The installation build's ATAPI CD-ROM driver against QEMU's IDE CD-ROM
# drive: a volume of our own writer mounted from hdc and checked file by
# file (iso-check comes from isofs.cmake).
add_test(NAME guest-idecd-volume
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/idecd/ide_cd_test.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:iso-check>)
set_tests_properties(guest-idecd-volume PROPERTIES TIMEOUT 150 LABELS guest)
# The CD-ROM ioctls against the volume, and the tray and door in QEMU's own
# view of the drive (QMP), with a change of medium.
vemox_user_program(cd-check ${CMAKE_CURRENT_SOURCE_DIR}/idecd/cd_check.cpp)
add_test(NAME guest-idecd-session
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/idecd/ide_cd_session.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:cd-check>)
set_tests_properties(guest-idecd-session PROPERTIES TIMEOUT 200 LABELS guest)
