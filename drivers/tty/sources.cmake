kernel_sources(pc_keyb.cpp)
kernel_sources(tty_io.cpp serial_console.cpp)
kernel_sources(keyboard.cpp)
