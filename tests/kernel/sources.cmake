# Self-tests: linked only into the kernel-test image. Add a file here per
# area (kernel_sources(IF CONFIG_SELFTEST area_selftest.cpp)).
kernel_sources(IF CONFIG_SELFTEST startup_trace.cpp selftest.cpp startup_selftest.cpp entry_selftest.cpp
               sched_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST mm_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST vm_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST blk_selftest.cpp procfs_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST ide_selftest.cpp floppy_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST ide_dma_selftest.cpp part_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST vfs_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST proc_selftest.cpp tty_selftest.cpp smp_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST faults_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST net_selftest.cpp netdev_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST firmware_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST netcards_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST scsi_selftest.cpp scsi_soft.cpp)
kernel_sources(IF CONFIG_SELFTEST md_test_personality.cpp)
kernel_sources(IF CONFIG_SELFTEST vscsi_selftest.cpp)
kernel_sources(IF CONFIG_SELFTEST vsr_selftest.cpp)
# Last: with "selftest_restart" its final test restarts the machine.
kernel_sources(IF CONFIG_SELFTEST svc_selftest.cpp)
