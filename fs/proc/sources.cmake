kernel_sources(root.cpp)
