kernel_sources(socket.cpp socket_calls.cpp net_standins.cpp)
kernel_sources(core/skbuff.cpp core/sock.cpp core/sock_memory.cpp core/sock_options.cpp)
kernel_sources(core/iovec.cpp core/datagram.cpp core/scm.cpp)
