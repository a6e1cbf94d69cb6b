kernel_sources(generic.cpp inode.cpp kmsg.cpp permission.cpp read.cpp root.cpp scsi.cpp tty.cpp)
