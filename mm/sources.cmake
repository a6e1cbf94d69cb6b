kernel_sources(filemap.cpp)
kernel_sources(mmap.cpp)
kernel_sources(slab.cpp)
kernel_sources(vmscan.cpp)
