# The frame-buffer console and /dev/fb0 in each depth of a graphics mode the
# loader sets, read back through the screen (fb_session.py). Some depths
# use the loader's stand-in firmware interface: the palette through it at 8
# bits, wrapping at 16, panning at 32; 15 and 24 bits have none (panning
# refused).
foreach(depth 8 15 16 24 32)
    set(vesa "")
    if(depth EQUAL 8)
        set(vesa pmipal)
    elseif(depth EQUAL 16)
        set(vesa ywrap)
    elseif(depth EQUAL 32)
        set(vesa ypan)
    endif()
    add_test(NAME guest-fb-800x600x${depth}
             COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/fb_session.py --timeout 300 --depth ${depth}
                     --vesa "${vesa}" --
                     --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader>
                     ${CMAKE_BINARY_DIR}/kernel-smp -m 64 --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz
                     --append root=/dev/ram0)
    set_tests_properties(guest-fb-800x600x${depth} PROPERTIES TIMEOUT 360 LABELS guest
                         PASS_REGULAR_EXPRESSION "fb session: ok")
endforeach()
