// The ELF records the program loader reads and the core dump writes:
// 32-bit, little-endian, for the 386 family. Also the initial stack's
// auxiliary vector types and the core-file notes.
#pragma once
#include <vemox/types.h>

typedef u32 Elf32_Addr;
typedef u16 Elf32_Half;
typedef u32 Elf32_Off;
typedef s32 Elf32_Sword;
typedef u32 Elf32_Word;

constexpr int EI_NIDENT = 16;
constexpr int EI_CLASS = 4;
constexpr int EI_DATA = 5;
constexpr int EI_VERSION = 6;
constexpr unsigned char ELFCLASS32 = 1;
constexpr unsigned char ELFDATA2LSB = 1;
constexpr unsigned char EV_CURRENT = 1;

constexpr Elf32_Half ET_EXEC = 2;
constexpr Elf32_Half ET_DYN = 3;
constexpr Elf32_Half ET_CORE = 4;
constexpr Elf32_Half EM_386 = 3;
constexpr Elf32_Half EM_486 = 6;

constexpr Elf32_Word PT_LOAD = 1;
constexpr Elf32_Word PT_INTERP = 3;
constexpr Elf32_Word PT_NOTE = 4;
constexpr Elf32_Word PF_X = 1;
constexpr Elf32_Word PF_W = 2;
constexpr Elf32_Word PF_R = 4;

struct elf32_hdr {
    unsigned char e_ident[EI_NIDENT];
    Elf32_Half e_type;
    Elf32_Half e_machine;
    Elf32_Word e_version;
    Elf32_Addr e_entry;
    Elf32_Off e_phoff;
    Elf32_Off e_shoff;
    Elf32_Word e_flags;
    Elf32_Half e_ehsize;
    Elf32_Half e_phentsize;
    Elf32_Half e_phnum;
    Elf32_Half e_shentsize;
    Elf32_Half e_shnum;
    Elf32_Half e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);
static_assert(__builtin_offsetof(elf32_hdr, e_entry) == 24);
static_assert(__builtin_offsetof(elf32_hdr, e_phoff) == 28);
static_assert(__builtin_offsetof(elf32_hdr, e_phentsize) == 42);
static_assert(__builtin_offsetof(elf32_hdr, e_phnum) == 44);

struct elf32_phdr {
    Elf32_Word p_type;
    Elf32_Off p_offset;
    Elf32_Addr p_vaddr;
    Elf32_Addr p_paddr;
    Elf32_Word p_filesz;
    Elf32_Word p_memsz;
    Elf32_Word p_flags;
    Elf32_Word p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_note {
    Elf32_Word n_namesz;
    Elf32_Word n_descsz;
    Elf32_Word n_type;
};
static_assert(sizeof(elf32_note) == 12);

inline bool elf_magic_ok(const unsigned char* ident)
{
    return ident[0] == 0x7F && ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F';
}

// The header of an a.out interpreter.
struct aout_exec {
    u32 a_info;  // low 16 bits: the magic
    u32 a_text;
    u32 a_data;
    u32 a_bss;
    u32 a_syms;
    u32 a_entry;
    u32 a_trsize;
    u32 a_drsize;
};
static_assert(sizeof(aout_exec) == 32);
constexpr u32 OMAGIC = 0x107;
constexpr u32 NMAGIC = 0x108;
constexpr u32 ZMAGIC = 0x10B;
constexpr u32 QMAGIC = 0xCC;

// Auxiliary vector entry types.
constexpr u32 AT_NULL = 0;
constexpr u32 AT_PHDR = 3;
constexpr u32 AT_PHENT = 4;
constexpr u32 AT_PHNUM = 5;
constexpr u32 AT_PAGESZ = 6;
constexpr u32 AT_BASE = 7;
constexpr u32 AT_FLAGS = 8;
constexpr u32 AT_ENTRY = 9;
constexpr u32 AT_UID = 11;
constexpr u32 AT_EUID = 12;
constexpr u32 AT_GID = 13;
constexpr u32 AT_EGID = 14;
constexpr u32 AT_PLATFORM = 15;
constexpr u32 AT_HWCAP = 16;

// Core-file note types.
constexpr u32 NT_PRSTATUS = 1;
constexpr u32 NT_PRFPREG = 2;
constexpr u32 NT_PRPSINFO = 3;
constexpr u32 NT_TASKSTRUCT = 4;

constexpr int ELF_NGREG = 17;
constexpr int ELF_PRARGSZ = 80;

struct elf_siginfo {
    s32 si_signo;
    s32 si_code;
    s32 si_errno;
};

struct elf_timeval {
    s32 tv_sec;
    s32 tv_usec;
};

// The status note: signal, ids, times and the registers in the order ebx,
// ecx, edx, esi, edi, ebp, eax, ds, es, fs, gs, orig_eax, eip, cs, eflags,
// esp, ss.
struct elf_prstatus {
    elf_siginfo pr_info;
    s16 pr_cursig;
    u16 pr_pad;
    u32 pr_sigpend;
    u32 pr_sighold;
    s32 pr_pid;
    s32 pr_ppid;
    s32 pr_pgrp;
    s32 pr_sid;
    elf_timeval pr_utime;
    elf_timeval pr_stime;
    elf_timeval pr_cutime;
    elf_timeval pr_cstime;
    u32 pr_reg[ELF_NGREG];
    s32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 144);
static_assert(__builtin_offsetof(elf_prstatus, pr_cursig) == 12);
static_assert(__builtin_offsetof(elf_prstatus, pr_pid) == 24);
static_assert(__builtin_offsetof(elf_prstatus, pr_utime) == 40);
static_assert(__builtin_offsetof(elf_prstatus, pr_reg) == 72);
static_assert(__builtin_offsetof(elf_prstatus, pr_fpvalid) == 140);

// The process-information note.
struct elf_prpsinfo {
    char pr_state;
    char pr_sname;
    char pr_zomb;
    char pr_nice;
    u32 pr_flag;
    u16 pr_uid;
    u16 pr_gid;
    s32 pr_pid;
    s32 pr_ppid;
    s32 pr_pgrp;
    s32 pr_sid;
    char pr_fname[16];
    char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_uid) == 8);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_fname) == 28);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_psargs) == 44);

// The saved coprocessor state of the floating-point note.
constexpr unsigned long ELF_FPREGSET_SIZE = 108;
// The task record note: the task record as it lies in memory, padded to
// the size the core format gives it.
constexpr unsigned long ELF_TASKSTRUCT_SIZE = 1224;
