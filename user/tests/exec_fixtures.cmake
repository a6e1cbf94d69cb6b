# Fixtures of the exec suite, in the root image under /tests/exec.d: scripts
# and files the suite executes and maps as the image holds them.
set(exec_fixtures ${CMAKE_CURRENT_BINARY_DIR}/exec-fixtures)
file(MAKE_DIRECTORY ${exec_fixtures})
file(WRITE ${exec_fixtures}/two-words "#!/tests/exec --report two words \t\necho never\n")
file(WRITE ${exec_fixtures}/blank "#!  \t \n")
file(WRITE ${exec_fixtures}/nested "#!/tests/exec.d/two-words\n")
file(WRITE ${exec_fixtures}/text "0123456789")
string(REPEAT x 160 long_tail)
file(WRITE ${exec_fixtures}/long "#!/tests/exec --report${long_tail}\n")
execute_process(COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/exec_fixtures.py ${exec_fixtures}
                COMMAND_ERROR_IS_FATAL ANY)
set(exec_fixture_args
    --add ${exec_fixtures}/two-words=/tests/exec.d/two-words:0755
    --add ${exec_fixtures}/blank=/tests/exec.d/blank:0755
    --add ${exec_fixtures}/nested=/tests/exec.d/nested:0755
    --add ${exec_fixtures}/long=/tests/exec.d/long:0755
    --add ${exec_fixtures}/text=/tests/exec.d/text:0755
    --add ${exec_fixtures}/text=/tests/exec.d/plain:0644
    --add ${exec_fixtures}/text=/tests/exec.d/short:0666
    --add ${exec_fixtures}/text=/tests/exec.d/shared:0666
    --add ${exec_fixtures}/bad-segment=/tests/exec.d/bad-segment:0755
    --add ${exec_fixtures}/bad-phentsize=/tests/exec.d/bad-phentsize:0755
    --add ${exec_fixtures}/many-phdrs=/tests/exec.d/many-phdrs:0755
    --add ${exec_fixtures}/interp-missing=/tests/exec.d/interp-missing:0755
    --add ${exec_fixtures}/interp-short=/tests/exec.d/interp-short:0755
    --add ${exec_fixtures}/interp-not-a-program=/tests/exec.d/interp-not-a-program:0755
    --add ${exec_fixtures}/unknown-format=/tests/exec.d/unknown-format:0755
    --add ${exec_fixtures}/lib-ok=/tests/exec.d/lib-ok:0644
    --add ${exec_fixtures}/lib-two-loads=/tests/exec.d/lib-two-loads:0644
    --program $<TARGET_FILE:exec-test>=/tests/exec.d/busy:0755
    --program $<TARGET_FILE:exec-test>=/tests/exec.d/noread:0711
    --program $<TARGET_FILE:exec-test>=/tests/exec.d/noexec:0700)
