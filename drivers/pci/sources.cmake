kernel_sources(pci.cpp)
