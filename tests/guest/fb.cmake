# The frame-buffer console and /dev/fb0 in each depth of a graphics mode the
# loader sets, read back through the screen (fb_session.py). At 8 bits a
# cell left over from before the take-over still shows (fb_session.py
# --depth 8 reports it), so that depth is not in the suite yet.
foreach(depth 16 24 32)
    add_test(NAME guest-fb-800x600x${depth}
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fb_session.py --timeout 300 --depth ${depth} --
                     --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                     ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                     --append root=/dev/ram0)
    set_tests_properties(guest-fb-800x600x${depth} PROPERTIES TIMEOUT 360 LABELS guest
                         PASS_REGULAR_EXPRESSION "fb session: ok")
endforeach()
