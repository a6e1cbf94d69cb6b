kernel_sources(net_init.cpp Space.cpp loopback.cpp driver_standins.cpp)
