/*
 * The system-call numbers and their handlers, one line each, in number
 * order. SYS(n, handler) names a slot's handler; HOLE(n) a number that has
 * none (it answers -ENOSYS). Slots after the last listed number up to
 * NR_syscalls - 1 are holes too. Used by the table in i386/entry.S; usable
 * from C++ and assembly alike, so only the preprocessor is used here.
 *
 * Handlers have C linkage and take the six argument words of the frame
 * (EBX, ECX, EDX, ESI, EDI, EBP) as cdecl parameters, followed by a pointer
 * to the whole register_frame for those that need it. A handler not yet
 * defined anywhere resolves to sys_ni_syscall (see i386/entry.S).
 */
#pragma once

#if CONFIG_BSD_PROCESS_ACCT
#define SYSCALLS_ACCT(SYS, HOLE) SYS(51, sys_acct)
#else
#define SYSCALLS_ACCT(SYS, HOLE) HOLE(51)
#endif
#if CONFIG_QUOTA
#define SYSCALLS_QUOTA(SYS, HOLE) SYS(131, sys_quotactl)
#else
#define SYSCALLS_QUOTA(SYS, HOLE) HOLE(131)
#endif
#if CONFIG_BIGMEM
#define SYSCALLS_BIGMEM(SYS, HOLE) \
    HOLE(191) SYS(192, sys_mmap2) SYS(193, sys_truncate64) SYS(194, sys_ftruncate64) \
    SYS(195, sys_stat64) SYS(196, sys_lstat64) SYS(197, sys_fstat64)
#define SYSCALLS_LAST 197
#else
#define SYSCALLS_BIGMEM(SYS, HOLE)
#define SYSCALLS_LAST 190
#endif

#define VEMOX_SYSCALLS(SYS, HOLE) \
    HOLE(0) SYS(1, sys_exit) SYS(2, sys_fork) SYS(3, sys_read) SYS(4, sys_write) \
    SYS(5, sys_open) SYS(6, sys_close) SYS(7, sys_waitpid) SYS(8, sys_creat) \
    SYS(9, sys_link) SYS(10, sys_unlink) SYS(11, sys_execve) SYS(12, sys_chdir) \
    SYS(13, sys_time) SYS(14, sys_mknod) SYS(15, sys_chmod) SYS(16, sys_lchown) \
    HOLE(17) SYS(18, sys_stat) SYS(19, sys_lseek) SYS(20, sys_getpid) \
    SYS(21, sys_mount) SYS(22, sys_oldumount) SYS(23, sys_setuid) SYS(24, sys_getuid) \
    SYS(25, sys_stime) SYS(26, sys_ptrace) SYS(27, sys_alarm) SYS(28, sys_fstat) \
    SYS(29, sys_pause) SYS(30, sys_utime) HOLE(31) HOLE(32) \
    SYS(33, sys_access) SYS(34, sys_nice) HOLE(35) SYS(36, sys_sync) \
    SYS(37, sys_kill) SYS(38, sys_rename) SYS(39, sys_mkdir) SYS(40, sys_rmdir) \
    SYS(41, sys_dup) SYS(42, sys_pipe) SYS(43, sys_times) HOLE(44) \
    SYS(45, sys_brk) SYS(46, sys_setgid) SYS(47, sys_getgid) SYS(48, sys_signal) \
    SYS(49, sys_geteuid) SYS(50, sys_getegid) SYSCALLS_ACCT(SYS, HOLE) SYS(52, sys_umount) \
    HOLE(53) SYS(54, sys_ioctl) SYS(55, sys_fcntl) HOLE(56) \
    SYS(57, sys_setpgid) HOLE(58) SYS(59, sys_olduname) SYS(60, sys_umask) \
    SYS(61, sys_chroot) SYS(62, sys_ustat) SYS(63, sys_dup2) SYS(64, sys_getppid) \
    SYS(65, sys_getpgrp) SYS(66, sys_setsid) SYS(67, sys_sigaction) SYS(68, sys_sgetmask) \
    SYS(69, sys_ssetmask) SYS(70, sys_setreuid) SYS(71, sys_setregid) SYS(72, sys_sigsuspend) \
    SYS(73, sys_sigpending) SYS(74, sys_sethostname) SYS(75, sys_setrlimit) SYS(76, sys_getrlimit) \
    SYS(77, sys_getrusage) SYS(78, sys_gettimeofday) SYS(79, sys_settimeofday) SYS(80, sys_getgroups) \
    SYS(81, sys_setgroups) SYS(82, old_select) SYS(83, sys_symlink) SYS(84, sys_lstat) \
    SYS(85, sys_readlink) SYS(86, sys_uselib) SYS(87, sys_swapon) SYS(88, sys_reboot) \
    SYS(89, old_readdir) SYS(90, old_mmap) SYS(91, sys_munmap) SYS(92, sys_truncate) \
    SYS(93, sys_ftruncate) SYS(94, sys_fchmod) SYS(95, sys_fchown) SYS(96, sys_getpriority) \
    SYS(97, sys_setpriority) HOLE(98) SYS(99, sys_statfs) SYS(100, sys_fstatfs) \
    SYS(101, sys_ioperm) SYS(102, sys_socketcall) SYS(103, sys_syslog) SYS(104, sys_setitimer) \
    SYS(105, sys_getitimer) SYS(106, sys_newstat) SYS(107, sys_newlstat) SYS(108, sys_newfstat) \
    SYS(109, sys_uname) SYS(110, sys_iopl) SYS(111, sys_vhangup) SYS(112, sys_idle) \
    SYS(113, sys_vm86old) SYS(114, sys_wait4) SYS(115, sys_swapoff) SYS(116, sys_sysinfo) \
    SYS(117, sys_ipc) SYS(118, sys_fsync) SYS(119, sys_sigreturn) SYS(120, sys_clone) \
    SYS(121, sys_setdomainname) SYS(122, sys_newuname) SYS(123, sys_modify_ldt) SYS(124, sys_adjtimex) \
    SYS(125, sys_mprotect) SYS(126, sys_sigprocmask) SYS(127, sys_create_module) SYS(128, sys_init_module) \
    SYS(129, sys_delete_module) SYS(130, sys_get_kernel_syms) SYSCALLS_QUOTA(SYS, HOLE) SYS(132, sys_getpgid) \
    SYS(133, sys_fchdir) SYS(134, sys_bdflush) SYS(135, sys_sysfs) SYS(136, sys_personality) \
    HOLE(137) SYS(138, sys_setfsuid) SYS(139, sys_setfsgid) SYS(140, sys_llseek) \
    SYS(141, sys_getdents) SYS(142, sys_select) SYS(143, sys_flock) SYS(144, sys_msync) \
    SYS(145, sys_readv) SYS(146, sys_writev) SYS(147, sys_getsid) SYS(148, sys_fdatasync) \
    SYS(149, sys_sysctl) SYS(150, sys_mlock) SYS(151, sys_munlock) SYS(152, sys_mlockall) \
    SYS(153, sys_munlockall) SYS(154, sys_sched_setparam) SYS(155, sys_sched_getparam) \
    SYS(156, sys_sched_setscheduler) SYS(157, sys_sched_getscheduler) SYS(158, sys_sched_yield) \
    SYS(159, sys_sched_get_priority_max) SYS(160, sys_sched_get_priority_min) \
    SYS(161, sys_sched_rr_get_interval) SYS(162, sys_nanosleep) SYS(163, sys_mremap) \
    SYS(164, sys_setresuid) SYS(165, sys_getresuid) SYS(166, sys_vm86) SYS(167, sys_query_module) \
    SYS(168, sys_poll) SYS(169, sys_nfsservctl) SYS(170, sys_setresgid) SYS(171, sys_getresgid) \
    SYS(172, sys_prctl) SYS(173, sys_rt_sigreturn) SYS(174, sys_rt_sigaction) SYS(175, sys_rt_sigprocmask) \
    SYS(176, sys_rt_sigpending) SYS(177, sys_rt_sigtimedwait) SYS(178, sys_rt_sigqueueinfo) \
    SYS(179, sys_rt_sigsuspend) SYS(180, sys_pread) SYS(181, sys_pwrite) SYS(182, sys_chown) \
    SYS(183, sys_getcwd) SYS(184, sys_capget) SYS(185, sys_capset) SYS(186, sys_sigaltstack) \
    SYS(187, sys_sendfile) HOLE(188) HOLE(189) SYS(190, sys_vfork) \
    SYSCALLS_BIGMEM(SYS, HOLE)
