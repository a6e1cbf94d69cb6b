kernel_sources(socket.cpp)
