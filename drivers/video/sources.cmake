kernel_sources(fbmem.cpp)
kernel_sources(vgacon.cpp dummycon.cpp)
