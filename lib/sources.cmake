kernel_sources(ctype.cpp string.cpp vsprintf.cpp errno.cpp div64.cpp)
kernel_sources(delay.cpp usercopy.cpp)
