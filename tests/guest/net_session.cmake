# The network tools from the console shell on QEMU's user network, against
# servers on the host's 127.0.0.1 (tools/run-qemu --net and --forward); the
# settings writes of echo. Needs no root. Of the IDE drives only hda is
# used: the rest are not probed, which would take seconds of the boot.
add_test(NAME guest-user-net-session
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/net_session.py --timeout 180 --
            --build ${CMAKE_BINARY_DIR} --loader $<TARGET_FILE:vemox-loader> kernel-smp -m 64
            --initrd ${CMAKE_BINARY_DIR}/images/root.img.gz --append root=/dev/ram0 --net
            --append "hdb=noprobe ide1=noprobe")
set_tests_properties(guest-user-net-session PROPERTIES TIMEOUT 240 LABELS guest
    PASS_REGULAR_EXPRESSION "net session: ok")
