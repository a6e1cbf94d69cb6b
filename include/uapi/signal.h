// Signals at the user boundary: numbers, action flags, the information
// record, the alternate-stack record and the frames built on the user
// stack for a handler. Every record here is exchanged with user space
// whole, so its layout is fixed.
#pragma once
#include <uapi/sigset.h>

#ifdef VEMOX_HOST_TEST
// The host's C library defines these as macros and enumerators: here they
// get names of their own.
#undef SIGHUP
#define SIGHUP vemox_SIGHUP
#undef SIGINT
#define SIGINT vemox_SIGINT
#undef SIGQUIT
#define SIGQUIT vemox_SIGQUIT
#undef SIGILL
#define SIGILL vemox_SIGILL
#undef SIGTRAP
#define SIGTRAP vemox_SIGTRAP
#undef SIGABRT
#define SIGABRT vemox_SIGABRT
#undef SIGBUS
#define SIGBUS vemox_SIGBUS
#undef SIGFPE
#define SIGFPE vemox_SIGFPE
#undef SIGKILL
#define SIGKILL vemox_SIGKILL
#undef SIGUSR1
#define SIGUSR1 vemox_SIGUSR1
#undef SIGSEGV
#define SIGSEGV vemox_SIGSEGV
#undef SIGUSR2
#define SIGUSR2 vemox_SIGUSR2
#undef SIGPIPE
#define SIGPIPE vemox_SIGPIPE
#undef SIGALRM
#define SIGALRM vemox_SIGALRM
#undef SIGTERM
#define SIGTERM vemox_SIGTERM
#undef SIGSTKFLT
#define SIGSTKFLT vemox_SIGSTKFLT
#undef SIGCHLD
#define SIGCHLD vemox_SIGCHLD
#undef SIGCONT
#define SIGCONT vemox_SIGCONT
#undef SIGSTOP
#define SIGSTOP vemox_SIGSTOP
#undef SIGTSTP
#define SIGTSTP vemox_SIGTSTP
#undef SIGTTIN
#define SIGTTIN vemox_SIGTTIN
#undef SIGTTOU
#define SIGTTOU vemox_SIGTTOU
#undef SIGURG
#define SIGURG vemox_SIGURG
#undef SIGXCPU
#define SIGXCPU vemox_SIGXCPU
#undef SIGXFSZ
#define SIGXFSZ vemox_SIGXFSZ
#undef SIGVTALRM
#define SIGVTALRM vemox_SIGVTALRM
#undef SIGPROF
#define SIGPROF vemox_SIGPROF
#undef SIGWINCH
#define SIGWINCH vemox_SIGWINCH
#undef SIGIO
#define SIGIO vemox_SIGIO
#undef SIGPWR
#define SIGPWR vemox_SIGPWR
#undef SIGUNUSED
#define SIGUNUSED vemox_SIGUNUSED
#undef SIGRTMIN
#define SIGRTMIN vemox_SIGRTMIN
#undef SIGRTMAX
#define SIGRTMAX vemox_SIGRTMAX
#undef _NSIG
#define _NSIG vemox__NSIG
#undef SA_NOCLDSTOP
#define SA_NOCLDSTOP vemox_SA_NOCLDSTOP
#undef SA_SIGINFO
#define SA_SIGINFO vemox_SA_SIGINFO
#undef SA_RESTORER
#define SA_RESTORER vemox_SA_RESTORER
#undef SA_ONSTACK
#define SA_ONSTACK vemox_SA_ONSTACK
#undef SA_RESTART
#define SA_RESTART vemox_SA_RESTART
#undef SA_NODEFER
#define SA_NODEFER vemox_SA_NODEFER
#undef SA_RESETHAND
#define SA_RESETHAND vemox_SA_RESETHAND
#undef SIG_BLOCK
#define SIG_BLOCK vemox_SIG_BLOCK
#undef SIG_UNBLOCK
#define SIG_UNBLOCK vemox_SIG_UNBLOCK
#undef SIG_SETMASK
#define SIG_SETMASK vemox_SIG_SETMASK
#undef SI_USER
#define SI_USER vemox_SI_USER
#undef SI_KERNEL
#define SI_KERNEL vemox_SI_KERNEL
#undef SI_QUEUE
#define SI_QUEUE vemox_SI_QUEUE
#undef CLD_EXITED
#define CLD_EXITED vemox_CLD_EXITED
#undef CLD_KILLED
#define CLD_KILLED vemox_CLD_KILLED
#undef CLD_DUMPED
#define CLD_DUMPED vemox_CLD_DUMPED
#undef CLD_STOPPED
#define CLD_STOPPED vemox_CLD_STOPPED
#undef SS_ONSTACK
#define SS_ONSTACK vemox_SS_ONSTACK
#undef SS_DISABLE
#define SS_DISABLE vemox_SS_DISABLE
#undef MINSIGSTKSZ
#define MINSIGSTKSZ vemox_MINSIGSTKSZ
#undef WNOHANG
#define WNOHANG vemox_WNOHANG
#undef WUNTRACED
#define WUNTRACED vemox_WUNTRACED
#undef __WCLONE
#define __WCLONE vemox___WCLONE
#undef sa_handler
#undef sa_sigaction
#define siginfo vemox_siginfo
#endif

enum : int {
    SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGBUS = 7,
    SIGFPE = 8, SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGPIPE = 13,
    SIGALRM = 14, SIGTERM = 15, SIGSTKFLT = 16, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19,
    SIGTSTP = 20, SIGTTIN = 21, SIGTTOU = 22, SIGURG = 23, SIGXCPU = 24, SIGXFSZ = 25,
    SIGVTALRM = 26, SIGPROF = 27, SIGWINCH = 28, SIGIO = 29, SIGPWR = 30, SIGUNUSED = 31,
    SIGRTMIN = 32, SIGRTMAX = 64,
};

constexpr int _NSIG = 64;

// Action flags.
constexpr unsigned long SA_NOCLDSTOP = 0x00000001;
constexpr unsigned long SA_SIGINFO = 0x00000004;
constexpr unsigned long SA_RESTORER = 0x04000000;
constexpr unsigned long SA_ONSTACK = 0x08000000;
constexpr unsigned long SA_RESTART = 0x10000000;
constexpr unsigned long SA_NODEFER = 0x40000000;
constexpr unsigned long SA_RESETHAND = 0x80000000;

// sigprocmask's how.
constexpr int SIG_BLOCK = 0;
constexpr int SIG_UNBLOCK = 1;
constexpr int SIG_SETMASK = 2;

// Handler values that are not addresses.
constexpr unsigned long SIG_DFL_VALUE = 0;
constexpr unsigned long SIG_IGN_VALUE = 1;

// si_code values.
constexpr int SI_USER = 0;
constexpr int SI_KERNEL = 0x80;
constexpr int SI_QUEUE = -1;
constexpr int CLD_EXITED = 1;
constexpr int CLD_KILLED = 2;
constexpr int CLD_DUMPED = 3;
constexpr int CLD_STOPPED = 5;

// Alternate-stack flags and the least size accepted.
constexpr int SS_ONSTACK = 1;
constexpr int SS_DISABLE = 2;
constexpr unsigned long MINSIGSTKSZ = 2048;

// wait4 options.
constexpr int WNOHANG = 1;
constexpr int WUNTRACED = 2;
constexpr unsigned long __WCLONE = 0x80000000;

// One signal's disposition (rt_sigaction).
struct signal_action {
    unsigned long sa_handler;  // 0 default, 1 ignore, else the handler's address
    unsigned long sa_flags;
    unsigned long sa_restorer;
    sigset_t sa_mask;
};
static_assert(sizeof(signal_action) == 20 || sizeof(long) != 4);

// The classic sigaction record (one-word mask).
struct classic_sigaction {
    unsigned long sa_handler;
    unsigned long sa_mask;
    unsigned long sa_flags;
    unsigned long sa_restorer;
};
static_assert(sizeof(classic_sigaction) == 16 || sizeof(long) != 4);

// The signal information record.
struct siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int _pad[29];
        struct {  // sent by a process
            int pid;
            unsigned short uid;
        } kill;
        struct {  // child status
            int pid;
            unsigned short uid;
            int status;
            long utime;
            long stime;
        } sigchld;
        struct {  // I/O readiness
            int band;
            int fd;
        } sigpoll;
    } fields;
};
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, fields.kill.pid) == 12);
static_assert(__builtin_offsetof(siginfo, fields.kill.uid) == 16);
static_assert(__builtin_offsetof(siginfo, fields.sigchld.status) == 20);
static_assert(__builtin_offsetof(siginfo, fields.sigchld.utime) == 24 || sizeof(long) != 4);
static_assert(__builtin_offsetof(siginfo, fields.sigchld.stime) == 28 || sizeof(long) != 4);

// The alternate-stack record.
struct signal_stack {
    unsigned long ss_sp;
    int ss_flags;
    unsigned long ss_size;
};
static_assert(sizeof(signal_stack) == 12 || sizeof(long) != 4);

// Saved machine state in a frame.
struct signal_context {
    unsigned long gs, fs, es, ds;
    unsigned long edi, esi, ebp, esp, ebx, edx, ecx, eax;
    unsigned long trapno, err;
    unsigned long eip, cs, eflags;
    unsigned long esp_at_signal, ss;
    unsigned long fpstate;  // user address of the frame's fp_save_area, or 0
    unsigned long oldmask;
    unsigned long cr2;
};
static_assert(sizeof(signal_context) == 88 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_context, trapno) == 48 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_context, eip) == 56 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_context, fpstate) == 76 || sizeof(long) != 4);

// The coprocessor save image (FNSAVE) and a copy of its status word.
struct fp_save_area {
    unsigned long cw, sw, tag, ipoff, cssel, dataoff, datasel;
    unsigned char st[80];
    unsigned long status;
};
static_assert(sizeof(fp_save_area) == 112 || sizeof(long) != 4);

// The classic frame: at the stack pointer a handler starts with.
struct signal_frame {
    unsigned long pretcode;
    int sig;
    signal_context sc;
    fp_save_area fpstate;
    unsigned long extramask;
    unsigned char retcode[8];
};
static_assert(sizeof(signal_frame) == 220 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame, fpstate) == 96 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame, extramask) == 208 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame, retcode) == 212 || sizeof(long) != 4);

// The user context of the extended frame.
struct user_context {
    unsigned long uc_flags;
    unsigned long uc_link;
    signal_stack uc_stack;
    signal_context uc_mcontext;
    sigset_t uc_sigmask;
};
static_assert(sizeof(user_context) == 116 || sizeof(long) != 4);

// The extended frame, for actions with SA_SIGINFO.
struct signal_frame_info {
    unsigned long pretcode;
    int sig;
    unsigned long pinfo;  // user address of info
    unsigned long puc;    // user address of uc
    siginfo info;
    user_context uc;
    fp_save_area fpstate;
    unsigned char retcode[8];
};
static_assert(sizeof(signal_frame_info) == 380 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame_info, info) == 16 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame_info, uc) == 144 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame_info, uc.uc_mcontext) == 164 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame_info, uc.uc_sigmask) == 252 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame_info, fpstate) == 260 || sizeof(long) != 4);
static_assert(__builtin_offsetof(signal_frame_info, retcode) == 372 || sizeof(long) != 4);

// The return routines written into frames: pop %eax; mov $119,%eax;
// int $0x80 (sigreturn) and mov $173,%eax; int $0x80 (rt_sigreturn).
constexpr unsigned char SIGRETURN_CODE[8] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80};
constexpr unsigned char RT_SIGRETURN_CODE[8] = {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00};
