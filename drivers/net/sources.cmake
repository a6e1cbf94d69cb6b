kernel_sources(net_init.cpp)
