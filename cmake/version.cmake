# Writes generated/vemox_version.h from the commit being built (never the
# clock), so that two builds of one commit give identical images. Rewrites the
# file only when its text changes.
execute_process(COMMAND git -C ${SRC} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SRC} log -1 --format=%cd --date=format:%Y-%m-%d
                OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SRC} rev-list --count HEAD
                OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
    set(commit "unknown")
endif()
if(NOT date)
    set(date "unknown")
endif()
if(NOT count)
    set(count "0")
endif()
set(text "#pragma once\n#define VEMOX_RELEASE \"0.1.${count}\"\n#define VEMOX_COMMIT \"${commit}\"\n#define VEMOX_BUILD_DATE \"${date}\"\n#define VEMOX_BUILD_NUMBER ${count}\n")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
else()
    set(old "")
endif()
if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
endif()
