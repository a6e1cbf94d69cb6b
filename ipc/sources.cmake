kernel_sources(util.cpp)
kernel_sources(shm_standins.cpp)
