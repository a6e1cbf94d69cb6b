// Loadable modules: the module record a loader program builds at the
// start of a module image, the kernel's export table, the uses other
// subsystems take of a module, and the module calls.
//
// Locking: the list, the records and their reference lists change only
// under the big kernel lock and, in the module calls, their own lock too,
// which they hold while they sleep; find_module, get_module_symbol and the
// /proc texts read the list under the big kernel lock alone, without
// sleeping.
#pragma once
#include <vemox/types.h>
#include <asm/uaccess.h>

struct module;

// One export: the address of a symbol and its (versioned) name.
struct ksymtab_entry {
    unsigned long value;
    const char* name;
};
static_assert(sizeof(ksymtab_entry) == 8);

// One dependency of a module (an array inside its image).
struct module_ref {
    module* dep;        // the module depended on
    module* ref;        // the depending module (filled by the kernel)
    module_ref* next_ref;  // next reference of dep (filled by the kernel)
};
static_assert(sizeof(module_ref) == 12);

// The first 72 bytes of every module image, passed in from user space.
struct module {
    unsigned long size_of_struct;  // the record size the loader knows
    module* next;
    const char* name;
    unsigned long size;             // of the whole image
    int uc;                         // use count (atomic)
    unsigned long flags;
    unsigned nsyms;
    unsigned ndeps;
    const ksymtab_entry* syms;
    module_ref* deps;
    module_ref* refs;               // modules that depend on this one
    int (*init)();
    void (*cleanup)();
    const ex_table_entry* ex_table_start;
    const ex_table_entry* ex_table_end;
    const void* persist_start;      // not used
    const void* persist_end;        // not used
    int (*can_unload)();            // present when size_of_struct >= 72
};
static_assert(sizeof(module) == 72);
static_assert(__builtin_offsetof(module, uc) == 16);
static_assert(__builtin_offsetof(module, refs) == 40);
static_assert(__builtin_offsetof(module, ex_table_start) == 52);
static_assert(__builtin_offsetof(module, can_unload) == 68);

constexpr unsigned long MOD_RUNNING = 0x01;
constexpr unsigned long MOD_DELETED = 0x02;
constexpr unsigned long MOD_AUTOCLEAN = 0x04;
constexpr unsigned long MOD_VISITED = 0x08;
constexpr unsigned long MOD_USED_ONCE = 0x10;
constexpr unsigned long MOD_JUST_FREED = 0x20;
constexpr unsigned long MOD_INITIALIZING = 0x40;

// An entry of the get_kernel_syms table.
struct kernel_sym {
    unsigned long value;
    char name[60];
};
static_assert(sizeof(kernel_sym) == 64);

// The answer of query_module kind 5.
struct module_info {
    unsigned long addr;
    unsigned long size;
    unsigned long flags;
    long usecount;
};
static_assert(sizeof(module_info) == 16);

// Query kinds.
enum { QM_MODULES = 1, QM_DEPS, QM_REFS, QM_SYMBOLS, QM_INFO };

extern module kernel_module;
extern module* module_list;

// A task's use of a module (file-system type, binary format, execution
// domain): taking one marks the module visited and used once, dropping
// one marks it visited, so the automatic clean keeps it a round longer.
inline void module_take_use(module* mod)
{
    if (mod) {
        asm volatile("lock; incl %0" : "+m"(mod->uc) : : "memory", "cc");
        mod->flags |= MOD_VISITED | MOD_USED_ONCE;
    }
}
inline void module_drop_use(module* mod)
{
    if (mod) {
        asm volatile("lock; decl %0" : "+m"(mod->uc) : : "memory", "cc");
        mod->flags |= MOD_VISITED;
    }
}
// In use: its can-unload routine (when the record has one) says so, or its
// use count is non-zero.
bool module_in_use(const module* mod);

module* find_module(const char* name);
unsigned long get_module_symbol(const char* modname, const char* symname);
// The texts of /proc/modules and /proc/ksyms.
int get_module_list(char* page);
int get_ksyms_list(char* buf, char** start, off_t offset, int length);
// The fix-up of a faulting instruction inside a loaded module, or 0.
unsigned long search_module_exception_tables(unsigned long addr);

// Asks user space to load the module of that name: runs the loader program
// and waits for it. 0 means "look again"; absent from the installation
// build, whose callers treat the module as unavailable.
extern "C" int request_module(const char* name);
extern char modprobe_path[256];

extern "C" {
long sys_create_module(const char* name_user, unsigned long size);
long sys_init_module(const char* name_user, module* mod_user);
long sys_delete_module(const char* name_user);
long sys_query_module(const char* name_user, int which, char* buf, unsigned long bufsize,
                      unsigned long* ret);
long sys_get_kernel_syms(kernel_sym* table);
}
