kernel_sources(inode.cpp session.cpp util.cpp names.cpp dir.cpp namei.cpp file.cpp rock.cpp joliet.cpp)
