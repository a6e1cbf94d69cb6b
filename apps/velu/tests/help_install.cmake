# Installs the applet into a scratch prefix and checks that the handbook is
# where the help viewer resolves "help:/velu/index.html": under
# share/doc/HTML/<language>/ of a data directory.
#   cmake -DBINARY_DIR=... -DPREFIX=... -P help_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing into ${PREFIX} failed: ${rc}")
endif()
set(doc ${PREFIX}/share/doc/HTML/en/velu/index.html)
if(NOT EXISTS ${doc})
    message(FATAL_ERROR "no handbook at ${doc}")
endif()
file(READ ${doc} text)
foreach(want "<title>The Velu Handbook</title>" "id=\"menu\"" "id=\"options\"")
    string(FIND "${text}" "${want}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${doc} lacks ${want}")
    endif()
endforeach()
message(STATUS "handbook installed at ${doc}")
