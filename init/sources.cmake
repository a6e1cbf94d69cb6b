kernel_sources(main.cpp cmdline.cpp version.cpp)
