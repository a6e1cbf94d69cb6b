kernel_sources(names.cpp root.cpp super.cpp)
