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

# The self-test image is kernel-smp's configuration with the self-tests on,
# and nearly every file compiles to the same object under both. A file that
# none of the self-test switches reaches is taken from kernel-smp's build
# instead of being compiled again. A file is reached when its text names a
# switch, or the spelling a header gives it: config.h's `config::selftest`,
# startup_trace.h's STARTUP (taken in by including that header).
set(VEMOX_SELFTEST_SWITCHES CONFIG_SELFTEST CONFIG_IMAGE_NAME)
set(VEMOX_SELFTEST_SPELLINGS "config::selftest" "startup_trace.h")
set(VEMOX_SELFTEST_HEADERS include/vemox/config.h include/vemox/startup_trace.h)

# A header that starts to spell a self-test switch some other way would let
# a shared object miss it: refuse to configure until it is listed above.
function(vemox_check_selftest_headers)
    file(GLOB_RECURSE headers RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include/*.h)
    foreach(dir ${VEMOX_KERNEL_DIRS})
        file(GLOB_RECURSE more RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*.h)
        list(APPEND headers ${more})
    endforeach()
    list(JOIN VEMOX_SELFTEST_SWITCHES "|" switches)
    foreach(h ${headers})
        file(STRINGS ${CMAKE_SOURCE_DIR}/${h} uses REGEX "${switches}")
        if(uses AND NOT h IN_LIST VEMOX_SELFTEST_HEADERS)
            message(FATAL_ERROR "${h} uses a self-test switch: list it and its spelling in cmake/kernel.cmake")
        endif()
    endforeach()
endfunction()

# Whether a source file is reached by the self-test switches.
function(vemox_selftest_reaches file out)
    file(READ "${file}" text)
    set(hit FALSE)
    foreach(mark ${VEMOX_SELFTEST_SWITCHES} ${VEMOX_SELFTEST_SPELLINGS})
        string(FIND "${text}" "${mark}" at)
        if(NOT at EQUAL -1)
            set(hit TRUE)
        endif()
    endforeach()
    set(${out} ${hit} PARENT_SCOPE)
endfunction()

# vemox_kernel_image(name [SHARE_WITH base]): with SHARE_WITH, the files the
# self-test switches do not reach come from base's objects.
function(vemox_kernel_image name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SHARE_WITH" "")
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

    list(REMOVE_DUPLICATES srcs)
    set_property(GLOBAL PROPERTY VEMOX_IMAGE_SOURCES_${name} "${srcs}")

    # The link takes the objects in source order, each from this image's
    # own build or from the base's. (The lock-order check changes every
    # file, so with it nothing is shared.)
    set(own_srcs ${srcs})
    set(objects "$<TARGET_OBJECTS:${name}-objs>")
    set(shared_srcs "")
    set(objects_deps "")
    if(arg_SHARE_WITH AND NOT lock_order_check)
        vemox_check_selftest_headers()
        get_property(base_srcs GLOBAL PROPERTY VEMOX_IMAGE_SOURCES_${arg_SHARE_WITH})
        set(own_srcs "")
        set(objects "")
        foreach(src ${srcs})
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
            set(reached TRUE)
            if(src IN_LIST base_srcs)
                vemox_selftest_reaches(${src} reached)
            endif()
            if(reached)
                list(APPEND own_srcs ${src})
                list(APPEND objects ${CMAKE_BINARY_DIR}/CMakeFiles/${name}-objs.dir/${rel}.o)
            else()
                list(APPEND shared_srcs ${src})
                list(APPEND objects ${CMAKE_BINARY_DIR}/CMakeFiles/${arg_SHARE_WITH}-objs.dir/${rel}.o)
            endif()
        endforeach()
        # An edit can make a shared file reached: the build stops and says
        # so instead of linking an object built without the switch.
        string(REPLACE ";" "\n" shared_lines "${shared_srcs}")
        file(WRITE ${CMAKE_BINARY_DIR}/${name}.shared "${shared_lines}\n")
        list(JOIN VEMOX_SELFTEST_SWITCHES "|" marks)
        list(JOIN VEMOX_SELFTEST_SPELLINGS "|" spellings)
        string(APPEND marks "|${spellings}")
        add_custom_command(
            OUTPUT ${name}.shared.checked
            COMMAND ${CMAKE_COMMAND} -DLIST=${CMAKE_BINARY_DIR}/${name}.shared
                    "-DMARKS=${marks}"
                    -DSTAMP=${CMAKE_BINARY_DIR}/${name}.shared.checked
                    -P ${CMAKE_SOURCE_DIR}/cmake/selftest_shared_check.cmake
            DEPENDS ${shared_srcs} ${CMAKE_SOURCE_DIR}/cmake/selftest_shared_check.cmake
            VERBATIM
            COMMENT "Checking the objects ${name} shares with ${arg_SHARE_WITH}")
        list(APPEND objects_deps ${arg_SHARE_WITH}-objs ${name}.shared.checked)
    endif()

    add_library(${name}-objs OBJECT ${own_srcs})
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
                -Map ${name}.map -o ${name}.elf "${objects}"
        COMMAND objcopy -O binary ${name}.elf ${name}
        DEPENDS ${name}-objs ${objects} ${objects_deps} ${lds}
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
