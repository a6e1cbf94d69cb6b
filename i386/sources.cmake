kernel_sources(head.S entry.S)
kernel_sources(apm.cpp apm_bios.cpp bugs.cpp cpu.cpp extable.cpp fault.cpp i8259.cpp init_task.cpp
               ioremap.cpp irq.cpp mm_init.cpp process.cpp reboot.cpp idle.cpp show_regs.cpp ioport.cpp ldt.cpp
               machine_ports.cpp setup.cpp setup_cmdline.cpp ptrace.cpp signal.cpp sys_i386.cpp time.cpp traps.cpp vm86.cpp)
kernel_sources(smp.cpp)
kernel_sources(IF CONFIG_SMP mpparse.cpp smpboot.cpp apic.cpp trampoline.S)
kernel_sources(IF CONFIG_M686 tsc_sync.cpp)
kernel_sources(IF CONFIG_X86_IO_APIC io_apic.cpp io_apic_tables.cpp)
# The processor check of the 686 build runs before anything else compiled,
# so it must itself run on any processor.
kernel_sources(IF CONFIG_M686 cpu_check.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/cpu_check.cpp PROPERTIES COMPILE_OPTIONS -march=i386)
kernel_sources(IF CONFIG_MTRR mtrr.cpp mtrr_regs.cpp)
