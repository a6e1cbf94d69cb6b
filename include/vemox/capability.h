// Capabilities: privilege tests by bit in the current task's effective set.
#pragma once
#include <vemox/types.h>

constexpr int CAP_CHOWN = 0;
constexpr int CAP_DAC_OVERRIDE = 1;
constexpr int CAP_DAC_READ_SEARCH = 2;
constexpr int CAP_FOWNER = 3;
constexpr int CAP_FSETID = 4;
constexpr int CAP_KILL = 5;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SETUID = 7;
constexpr int CAP_SETPCAP = 8;
constexpr int CAP_NET_BIND_SERVICE = 10;
constexpr int CAP_NET_ADMIN = 12;
constexpr int CAP_NET_RAW = 13;
constexpr int CAP_IPC_LOCK = 14;
constexpr int CAP_IPC_OWNER = 15;
constexpr int CAP_SYS_MODULE = 16;
constexpr int CAP_SYS_RAWIO = 17;
constexpr int CAP_SYS_CHROOT = 18;
constexpr int CAP_SYS_PTRACE = 19;
constexpr int CAP_SYS_PACCT = 20;
constexpr int CAP_SYS_ADMIN = 21;
constexpr int CAP_SYS_BOOT = 22;
constexpr int CAP_SYS_NICE = 23;
constexpr int CAP_SYS_RESOURCE = 24;
constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYS_TTY_CONFIG = 26;

// The file-system group of capabilities (bits 0-4).
constexpr u32 CAP_FS_MASK = 0x1f;
// Every capability but setting those of other processes.
constexpr u32 CAP_INIT_EFF_SET = ~(1u << CAP_SETPCAP);

// Bit 2 switches off the capability adjustment on user-id changes.
constexpr unsigned SECURE_NO_SETUID_FIXUP = 2;
extern "C" unsigned securebits;
// The bounding set of what a program file may grant.
extern "C" u32 cap_bset;

// Non-zero when the current task holds the capability; a test that grants
// also marks the task as having used super-user privileges.
int capable(int cap);
