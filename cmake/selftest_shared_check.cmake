# Build step of vemox_kernel_image(... SHARE_WITH ...): every file whose
# object the self-test image takes from its base must still be out of reach
# of the self-test switches. LIST names the files, MARKS the switches and
# their spellings (parted by |); STAMP is touched when all is well.
file(STRINGS ${LIST} files)
string(REPLACE "|" ";" MARKS "${MARKS}")
foreach(f ${files})
    file(READ ${f} text)
    foreach(mark ${MARKS})
        string(FIND "${text}" "${mark}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${f} now uses ${mark}: run cmake again so that the self-test image compiles it itself")
        endif()
    endforeach()
endforeach()
file(TOUCH ${STAMP})
