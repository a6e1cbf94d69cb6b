# The loop device of the installation build: volumes in files (plain and
# XOR-coded) and on another disk mounted through it, judged by the host's
# e2fsck and debugfs; ioctl answers, holes, and the block start-up order.
vemox_user_program(loop-check ${CMAKE_CURRENT_SOURCE_DIR}/loop/loop_check.cpp)
add_test(NAME guest-loop-kernel-boot
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/loop/loop_test.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:loop-check>)
set_tests_properties(guest-loop-kernel-boot PROPERTIES TIMEOUT 200 LABELS guest)
# The same with the backing files on an IDE disk of 1 KB blocks.
add_test(NAME guest-loop-kernel-boot-outer-1k
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/loop/loop_test.py
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
            --checker $<TARGET_FILE:loop-check> --outer-block 1024)
set_tests_properties(guest-loop-kernel-boot-outer-1k PROPERTIES TIMEOUT 200 LABELS guest)
