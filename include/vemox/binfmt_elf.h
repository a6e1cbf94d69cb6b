// The ELF format's pieces that stand alone: the initial stack of a new
// program and the notes of a core file.
#pragma once
#include <uapi/elf.h>

struct register_frame;
struct task_struct;

// The platform string of the boot processor ("i386" .. "i686", empty for
// older families).
const char* elf_platform();

// Builds argc, argv, envp and the auxiliary vector below the argument
// strings at p (a user address); returns the new stack pointer. exec is the
// program's header when it has an ELF interpreter, else null; no_pointers
// leaves out the argv and envp pointer words an a.out interpreter wants.
unsigned long create_elf_tables(unsigned long p, int argc, int envc, const elf32_hdr* exec,
                                unsigned long load_addr, unsigned long load_bias,
                                unsigned long interp_load_addr, int no_pointers);

// One note of a core file.
struct memelfnote {
    const char* name;
    int type;
    unsigned int datasz;
    const void* data;
};

// Bytes a note takes in the file: header, name and descriptor, each of the
// last two padded to 4.
inline unsigned long notesize(const memelfnote* en)
{
    unsigned long name_len = 0;
    while (en->name[name_len])
        name_len++;
    return sizeof(elf32_note) + ((name_len + 3) & ~3ul) + ((en->datasz + 3) & ~3ul);
}

// The descriptors of the notes of the current task dying of signr.
struct core_notes {
    elf_prstatus prstatus;
    elf_prpsinfo psinfo;
    unsigned char task[ELF_TASKSTRUCT_SIZE];
    unsigned char fpu[ELF_FPREGSET_SIZE];
};

// Fills the notes (status, process information, task record and, when the
// task used the coprocessor, the floating-point registers); the number of
// notes, 3 or 4. The argument text is read from user memory.
int fill_core_notes(core_notes* cn, memelfnote notes[4], long signr, register_frame* regs);
