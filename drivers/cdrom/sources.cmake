kernel_sources(cdrom.cpp cdrom-ioctl.cpp cdrom-mmc.cpp cdrom-sysctl.cpp)
