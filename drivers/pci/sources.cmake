kernel_sources(pci.cpp access.cpp bios.cpp fixup.cpp proc.cpp names.cpp syms.cpp)
