kernel_sources(head.S entry.S)
kernel_sources(apm.cpp bugs.cpp cpu.cpp entry_stubs.cpp extable.cpp fault.cpp i8259.cpp init_task.cpp
               ioremap.cpp irq.cpp mm_init.cpp mtrr.cpp process.cpp setup.cpp setup_cmdline.cpp time.cpp
               traps.cpp)
kernel_sources(smp.cpp)
kernel_sources(IF CONFIG_X86_IO_APIC io_apic.cpp)
