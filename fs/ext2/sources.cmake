kernel_sources(super.cpp bitmap.cpp balloc.cpp ialloc.cpp inode.cpp pointer.cpp dir.cpp namei.cpp)
kernel_sources(file.cpp fsync.cpp truncate.cpp symlink.cpp ioctl.cpp)
