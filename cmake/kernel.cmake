# How a source file becomes part of a kernel image.
#
# Every kernel directory has a sources.cmake that names its files with
#     kernel_sources(file.cpp other.S)
#     kernel_sources(IF CONFIG_SMP smp.cpp)        # only where the switch is 1
#     kernel_sources(IF !CONFIG_SMP up_only.cpp)   # only where it is 0
# Each image has one header of switches in configs/<image>.h; vemox_kernel_image
# reads its CONFIG_* lines, keeps the files whose condition holds, compiles them
# once for that image (with the header forced in) and links them with
# i386/vemox.lds into <image>.elf (with symbols) and <image> (flat binary).

# The lock guards check the order of the ranked locks at run time
# (include/vemox/lock_rank.h). Only the self-test image is built with the
# check: the delivered images stay as they are whatever the switch says.
option(VEMOX_LOCK_ORDER_CHECK "Check the lock order at run time in the self-test image" OFF)

set(VEMOX_KERNEL_DIRS
    init i386 kernel ipc lib mm fs fs/ext2 fs/proc fs/nls fs/isofs
    fs/devpts
    drivers/cdrom
    drivers/tty drivers/video drivers/block drivers/scsi drivers/pci drivers/net
    net fpu-emu tests/kernel)

function(kernel_sources)
    set(files ${ARGN})
    set(cond "")
    list(GET files 0 first)
    if(first STREQUAL "IF")
        list(GET files 1 cond)
        list(REMOVE_AT files 0 1)
    endif()
    foreach(f ${files})
        get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_LIST_DIR}")
        set_property(GLOBAL APPEND PROPERTY VEMOX_KERNEL_SOURCES "${abs}@${cond}")
    endforeach()
endfunction()

foreach(dir ${VEMOX_KERNEL_DIRS})
    if(EXISTS "${CMAKE_SOURCE_DIR}/${dir}/sources.cmake")
        include("${CMAKE_SOURCE_DIR}/${dir}/sources.cmake")
    endif()
endforeach()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE VEMOX_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(VEMOX_KERNEL_FLAGS
    -m32 -ffreestanding -nostdinc -isystem ${VEMOX_COMPILER_INCLUDE}
    -fno-pic -fno-stack-protector -fcf-protection=none
    -fno-asynchronous-unwind-tables -fno-strict-aliasing
    -fno-delete-null-pointer-checks -fno-omit-frame-pointer
    -mpreferred-stack-boundary=2 -mno-mmx -mno-sse -mno-80387
    --param=min-pagesize=0 -O2 -Wall -Wextra -Werror -Wframe-larger-than=1024)
set(VEMOX_KERNEL_CXX_FLAGS
    -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -nostdinc++)

function(vemox_kernel_image name)
    set(config_header "${CMAKE_SOURCE_DIR}/configs/${name}.h")
    # A configuration may start from another one ("#include "other.h"") and
    # then redefine switches: the included file's lines are read first, so
    # the later definitions win, as they do for the preprocessor.
    file(STRINGS "${config_header}" lines REGEX "^#(define CONFIG_[A-Z0-9_]+ [01]|include \"[a-z0-9-]+\.h\")$")
    set(expanded "")
    foreach(line ${lines})
        if(line MATCHES "^#include \"(.*)\"$")
            file(STRINGS "${CMAKE_SOURCE_DIR}/configs/${CMAKE_MATCH_1}" base REGEX "^#define CONFIG_[A-Z0-9_]+ [01]$")
            list(APPEND expanded ${base})
        else()
            list(APPEND expanded "${line}")
        endif()
    endforeach()
    set(lines ${expanded})
    foreach(line ${lines})
        string(REGEX REPLACE "^#define (CONFIG_[A-Z0-9_]+) ([01])$" "\\1;\\2" kv "${line}")
        list(GET kv 0 key)
        list(GET kv 1 value)
        set(cfg_${key} ${value})
    endforeach()

    get_property(all GLOBAL PROPERTY VEMOX_KERNEL_SOURCES)
    set(srcs "")
    foreach(entry ${all})
        string(REPLACE "@" ";" parts "${entry}")
        list(GET parts 0 file)
        list(LENGTH parts n)
        set(keep TRUE)
        if(n GREATER 1)
            list(GET parts 1 cond)
            if(cond MATCHES "^!(.*)$")
                if(cfg_${CMAKE_MATCH_1})
                    set(keep FALSE)
                endif()
            elseif(cond AND NOT cfg_${cond})
                set(keep FALSE)
            endif()
        endif()
        if(keep)
            list(APPEND srcs "${file}")
        endif()
    endforeach()

    # The 686 image keeps the 686 instruction set but the other images'
    # tuning: the 686 tuning passes arguments with stack moves instead of
    # pushes and lengthens most paths by a few per cent in instructions.
    if(cfg_CONFIG_M686)
        set(arch -march=i686 -mtune=i386)
    else()
        set(arch -march=i386)
    endif()

    set(lock_order_check "")
    if(VEMOX_LOCK_ORDER_CHECK AND cfg_CONFIG_SELFTEST)
        list(APPEND srcs "${CMAKE_SOURCE_DIR}/kernel/lock_order.cpp")
        set(lock_order_check -DVEMOX_LOCK_ORDER_CHECK=1)
    endif()

    add_library(${name}-objs OBJECT ${srcs})
    target_include_directories(${name}-objs PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_BINARY_DIR}/generated)
    target_compile_options(${name}-objs PRIVATE ${VEMOX_KERNEL_FLAGS} ${arch}
        -include ${config_header} ${lock_order_check}
        $<$<COMPILE_LANGUAGE:CXX>:${VEMOX_KERNEL_CXX_FLAGS}>
        $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
    add_dependencies(${name}-objs vemox-version)

    set(lds "${CMAKE_SOURCE_DIR}/i386/vemox.lds")
    add_custom_command(
        OUTPUT ${name}.elf ${name}
        COMMAND ld -m elf_i386 --no-warn-rwx-segments -z noexecstack -T ${lds}
                -Map ${name}.map -o ${name}.elf "$<TARGET_OBJECTS:${name}-objs>"
        COMMAND objcopy -O binary ${name}.elf ${name}
        DEPENDS ${name}-objs $<TARGET_OBJECTS:${name}-objs> ${lds}
        COMMAND_EXPAND_LISTS
        COMMENT "Linking kernel image ${name}")
    # Every weak stand-in must carry the symbol of the real definition it
    # stands in for; the check fails the build otherwise and lists, in
    # <image>.standins, what the image still keeps.
    add_custom_command(
        OUTPUT ${name}.standins
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check-standins --map ${name}.map
                --out ${name}.standins ${name}.elf
        DEPENDS ${name}.elf ${CMAKE_SOURCE_DIR}/tools/check-standins
        COMMENT "Checking the stand-ins of ${name}")
    add_custom_target(${name}-image ALL DEPENDS ${name}.elf ${name} ${name}.standins)
endfunction()
