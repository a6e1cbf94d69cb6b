kernel_sources(ctype.cpp string.cpp vsprintf.cpp errno.cpp div64.cpp message_limit.cpp)
kernel_sources(checksum.cpp delay.cpp getuser.S semaphore.S usercopy.cpp)
