kernel_sources(generic.cpp inode.cpp kmsg.cpp read.cpp root.cpp scsi.cpp tty.cpp)
