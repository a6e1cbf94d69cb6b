# Self-tests: linked only into the kernel-test image.
kernel_sources(IF CONFIG_SELFTEST startup_trace.cpp)
