kernel_sources(pc_keyb.cpp)
kernel_sources(tty_io.cpp n_tty.cpp tty_ioctl.cpp tty_deps.cpp tty_file.cpp serial.cpp serial_console.cpp)
kernel_sources(keyboard.cpp)
