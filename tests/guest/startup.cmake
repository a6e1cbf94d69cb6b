# Start-up in the self-test image: the steps run in their fixed order, the
# self-tests pass, and the command line reaches the first program's
# arguments and environment with the memory words taken out.
set(startup_steps
    setup_arch paging_init trap_init init_IRQ sched_init time_init parse_options
    console_init init_modules kmem_cache_init __global_sti calibrate_delay mem_init
    kmem_cache_sizes_init proc_root_init uidcache_init filescache_init dcache_init
    vma_init buffer_init page_cache_init kiobuf_init signals_init inode_init
    file_table_init ipc_init dquot_init_hash check_bugs smp_init do_basic_setup
    mtrr_init sysctl_init pci_init sock_init "kernel_thread\\(bdflush"
    "kernel_thread\\(kupdate" kswapd_setup "kernel_thread\\(kpiod"
    "kernel_thread\\(kswapd" device_setup binfmt_setup filesystem_setup mount_root
    free_initmem)
set(startup_expect "^Vemox version")
foreach(step ${startup_steps})
    list(APPEND startup_expect "^startup: ${step}")
endforeach()
vemox_guest_test(kernel-test-startup-order TIMEOUT 120 VERDICT
    EXPECT ${startup_expect}
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1 --probe-all-ide)

vemox_guest_test(kernel-test-command-line TIMEOUT 120 VERDICT
    EXPECT "^init program: /bin/sh$"
           "^init argv\\[0\\]: init$" "^init argv\\[1\\]: single$"
           "^init envp\\[0\\]: HOME=/$" "^init envp\\[1\\]: TERM=vemox$" "^init envp\\[2\\]: FOO=bar$"
           "^init envp\\[3\\]: selftest_only=first_program$" "^init envp count: 4$" "^memory end: 32768K$"
    EXPECT_PANIC ${no_init_panic}
    RUN ${CMAKE_BINARY_DIR}/kernel-test -m 64 --smp 1
        --append "before mem=32M init=/bin/sh single FOO=bar ro" --append selftest_only=first_program)
