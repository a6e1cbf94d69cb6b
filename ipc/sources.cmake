kernel_sources(util.cpp)
