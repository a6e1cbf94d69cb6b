# The benchmark program and the root image it runs on (used by tools/bench):
# the program as the first program, data files for the read figures, and
# room for the directory figures.
vemox_user_program(bench bench/bench.cpp)

set(bench_data ${CMAKE_BINARY_DIR}/images/bench-data)
add_custom_command(
    OUTPUT ${bench_data}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/images
    # 256 KB that no block of which is all zeros (so no file gets holes).
    COMMAND python3 -c "import sys; open(sys.argv[1], 'wb').write(bytes(range(1, 256)) * 1028)" ${bench_data}
    VERBATIM)
set(bench_image ${CMAKE_BINARY_DIR}/images/bench.img)
set(bench_files --program $<TARGET_FILE:bench>=/bin/bench --add ${bench_data}=/data/warm)
foreach(i RANGE 4)
    list(APPEND bench_files --add ${bench_data}=/data/cold${i})
endforeach()
add_custom_command(
    OUTPUT ${bench_image}.gz
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/mkroot ${bench_image} --size-kb 3072
            --gzip ${bench_image}.gz ${bench_files}
    DEPENDS bench ${bench_data} ${CMAKE_SOURCE_DIR}/tools/mkroot
    COMMENT "Making the benchmark root image"
    VERBATIM)
add_custom_target(bench-image ALL DEPENDS ${bench_image}.gz)

# The figures are instruction counts: two runs of one build must print the
# same ones. Only that is judged here, never a figure.
# The short form leaves out the boot's split under the debugger.
add_test(NAME bench-runs-agree-short
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/bench --no-build --build ${CMAKE_BINARY_DIR}
                 --check --config smp-1 --no-trace --timeout 300)
set_tests_properties(bench-runs-agree-short PROPERTIES TIMEOUT 700 LABELS guest)
add_test(NAME bench-runs-agree
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/bench --no-build --build ${CMAKE_BINARY_DIR}
                 --check --config smp-1 --timeout 300)
set_tests_properties(bench-runs-agree PROPERTIES TIMEOUT 700 LABELS "guest;long")
