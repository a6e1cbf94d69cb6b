// The initial stack of a new ELF program: argc, argv, envp and the
// auxiliary vector below the argument strings, the final stack pointer a
// multiple of 16.
#include <vemox/binfmt_elf.h>
#include <vemox/mm.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

#ifdef VEMOX_HOST_TEST
long strnlen_user(const char* s, long n);  // host tests bring their own
#endif

namespace {
// One 5-byte entry per processor family; families above 6 run the 686 code.
const char platform_names[] = "\0\0\0\0\0"
                              "\0\0\0\0\0"
                              "\0\0\0\0\0"
                              "i386\0"
                              "i486\0"
                              "i586\0"
                              "i686";

inline void put_word(u32 value, u32* where) { (void)put_user(value, where); }
}  // namespace

const char* elf_platform()
{
    unsigned family = boot_cpu_data.x86;
    if (family > 6)
        family = 6;
    return platform_names + 5 * family;
}

unsigned long create_elf_tables(unsigned long p, int argc, int envc, const elf32_hdr* exec,
                                unsigned long load_addr, unsigned long load_bias,
                                unsigned long interp_load_addr, int no_pointers)
{
    const char* k_platform = elf_platform();
    unsigned long platform_len = strlen(k_platform) + 1;
    unsigned long u_platform = p - platform_len;
    (void)copy_to_user(reinterpret_cast<void*>(u_platform), k_platform, platform_len);

    auto* sp = reinterpret_cast<u32*>((u_platform & ~15ul) - 16);
    // Everything still to be pushed, in words: lower sp so that the final
    // stack pointer (where argc goes) is a multiple of 16.
    unsigned long words = (exec ? 11 * 2 + 4 : 4) + 2 + (envc + 1) + (argc + 1) + (no_pointers ? 1 : 3);
    unsigned long final_sp = reinterpret_cast<unsigned long>(sp - words);
    if (final_sp & 15)
        sp -= (final_sp & 15) / sizeof(u32);

    auto aux = [&](int nr, u32 id, u32 value) {
        put_word(id, sp + nr * 2);
        put_word(value, sp + nr * 2 + 1);
    };
    sp -= 2;
    aux(0, AT_NULL, 0);
    sp -= 2;
    aux(0, AT_PLATFORM, static_cast<u32>(u_platform));
    sp -= 2;
    aux(0, AT_HWCAP, boot_cpu_data.x86_capability);
    if (exec) {
        task_struct* cur = current;
        sp -= 11 * 2;
        aux(0, AT_PHDR, static_cast<u32>(load_addr + exec->e_phoff));
        aux(1, AT_PHENT, sizeof(elf32_phdr));
        aux(2, AT_PHNUM, exec->e_phnum);
        aux(3, AT_PAGESZ, PAGE_SIZE);
        aux(4, AT_BASE, static_cast<u32>(interp_load_addr));
        aux(5, AT_FLAGS, 0);
        // The header's own entry, moved by the load bias once.
        aux(6, AT_ENTRY, static_cast<u32>(load_bias + exec->e_entry));
        aux(7, AT_UID, cur->uid);
        aux(8, AT_EUID, cur->euid);
        aux(9, AT_GID, cur->gid);
        aux(10, AT_EGID, cur->egid);
    }

    sp -= envc + 1;
    u32* envp = sp;
    sp -= argc + 1;
    u32* argv = sp;
    if (!no_pointers) {
        put_word(static_cast<u32>(reinterpret_cast<unsigned long>(envp)), --sp);
        put_word(static_cast<u32>(reinterpret_cast<unsigned long>(argv)), --sp);
    }
    put_word(static_cast<u32>(argc), --sp);

    mm_struct* mm = current->mm;
    mm->arg_start = p;
    while (argc-- > 0) {
        put_word(static_cast<u32>(p), argv++);
        p += strnlen_user(reinterpret_cast<const char*>(p), 0x7FFFFFFF);
    }
    put_word(0, argv);
    mm->arg_end = mm->env_start = p;
    while (envc-- > 0) {
        put_word(static_cast<u32>(p), envp++);
        p += strnlen_user(reinterpret_cast<const char*>(p), 0x7FFFFFFF);
    }
    put_word(0, envp);
    mm->env_end = p;
    return reinterpret_cast<unsigned long>(sp);
}
