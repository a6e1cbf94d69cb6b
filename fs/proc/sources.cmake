kernel_sources(array.cpp base.cpp generic.cpp inode.cpp kcore.cpp kmsg.cpp mem.cpp permission.cpp pid_text.cpp
               read.cpp root.cpp root_text.cpp scsi.cpp tty.cpp)
