# The network tools: interfaces and routes in /sbin, ping and the TCP/UDP
# client and server in /bin.
foreach(tool ifconfig route)
    vemox_user_program(${tool} sbin/${tool}.cpp)
    list(APPEND root_programs ${tool}=/sbin/${tool})
endforeach()
foreach(tool ping nc)
    vemox_user_program(${tool} bin/${tool}.cpp)
    list(APPEND root_programs ${tool}=/bin/${tool})
endforeach()
# Forges echo replies while ping runs (tests/guest/net_session.py).
vemox_user_program(ping-forger tests/ping_forger.cpp)
list(APPEND root_programs ping-forger=/tests/ping_forger)
