# The loadable driver for the 32-bit LAN coprocessor board, built against
# the installation image's headers and the versioned names of its exports
# (tools/modversions). The two sources are joined into one relocatable
# object, which is what the module loader takes.
set(elnic_dir ${CMAKE_BINARY_DIR}/elnic)
set(elnic_config ${CMAKE_SOURCE_DIR}/configs/kernel-boot.h)
add_custom_command(
    OUTPUT ${elnic_dir}/versions.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${elnic_dir}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/modversions ${CMAKE_BINARY_DIR}/kernel-boot.elf ${elnic_dir}/versions.h
    DEPENDS kernel-boot-image ${CMAKE_BINARY_DIR}/kernel-boot.elf ${CMAKE_SOURCE_DIR}/tools/modversions
    COMMENT "Versioned export names of kernel-boot for elnic")
set(elnic_parts "")
foreach(src elnic elnic_io)
    add_custom_command(
        OUTPUT ${elnic_dir}/${src}.part.o
        COMMAND ${CMAKE_CXX_COMPILER} ${VEMOX_KERNEL_FLAGS} -march=i386 ${VEMOX_KERNEL_CXX_FLAGS}
                -fno-common -DVEMOX_ELNIC_MODULE -include ${elnic_config}
                -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_BINARY_DIR}/generated -I${elnic_dir}
                -c ${CMAKE_SOURCE_DIR}/drivers/net/${src}.cpp -o ${elnic_dir}/${src}.part.o
        DEPENDS ${CMAKE_SOURCE_DIR}/drivers/net/${src}.cpp ${CMAKE_SOURCE_DIR}/drivers/net/elnic.h
                ${CMAKE_SOURCE_DIR}/drivers/net/elnic_imports.h ${elnic_dir}/versions.h vemox-version
                ${CMAKE_BINARY_DIR}/generated/vemox_version.h
        COMMENT "Building ${src} for the elnic module"
        COMMAND_EXPAND_LISTS
        VERBATIM)
    list(APPEND elnic_parts ${elnic_dir}/${src}.part.o)
endforeach()
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/elnic.o
    COMMAND ld -m elf_i386 -r -o ${CMAKE_BINARY_DIR}/elnic.o ${elnic_parts}
    DEPENDS ${elnic_parts}
    COMMENT "Linking the elnic module")
add_custom_target(elnic-module ALL DEPENDS ${CMAKE_BINARY_DIR}/elnic.o)
