kernel_sources(net_init.cpp Space.cpp loopback.cpp)
kernel_sources(lance.cpp sk_g16.cpp atp.cpp)
kernel_sources(IF CONFIG_SELFTEST pcnet.cpp)
