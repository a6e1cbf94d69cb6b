// Program execution: the parameters of one program load and the registered
// binary formats that may accept it.
#pragma once
#include <vemox/types.h>

struct dentry;
struct register_frame;
struct module;

// The argument area: a 128 KB image of the top of the new user stack.
constexpr int MAX_ARG_PAGES = 32;
constexpr unsigned long BINPRM_BUF_SIZE = 128;
// Where the argument area lands in the new address space.
constexpr unsigned long STACK_TOP = 0xC0000000;

// One program load; lives on the kernel stack of do_execve.
struct binprm {
    char buf[BINPRM_BUF_SIZE];            // the first 128 bytes of the file
    unsigned long page[MAX_ARG_PAGES];    // kernel addresses of the argument pages, 0 = none yet
    unsigned long p;                      // lowest byte in use of the argument area
    int sh_bang;                          // a script loader has consumed the file
    struct dentry* dentry;                // the file being loaded, or null once consumed
    int e_uid, e_gid;                     // ids the program will run with
    u32 cap_inheritable, cap_permitted, cap_effective;
    int argc, envc;
    char* filename;                       // the path given to execve (kernel copy)
    unsigned long loader, exec;           // offsets, after setup_arg_pages user addresses
};
static_assert(sizeof(binprm::page) == MAX_ARG_PAGES * sizeof(unsigned long));
static_assert(MAX_ARG_PAGES * 4096 == 128 * 1024);

// A binary format. load_binary returns -ENOEXEC for a file it does not
// recognise; core_dump returns 1 when it wrote a core file.
struct binfmt {
    binfmt* next;
    module* owner;
    int (*load_binary)(binprm* bprm, register_frame* regs);
    int (*load_shlib)(int fd);
    int (*core_dump)(long signr, register_frame* regs);
};

extern "C" {
int register_binfmt(binfmt* fmt);
int unregister_binfmt(binfmt* fmt);
int search_binary_handler(binprm* bprm, register_frame* regs);
int prepare_binprm(binprm* bprm);
void compute_creds(binprm* bprm);
void remove_arg_zero(binprm* bprm);
// The new stack pointer, or 0 when the stack could not be set up (the
// argument pages are then still the caller's to free).
unsigned long setup_arg_pages(unsigned long p, binprm* bprm);
long copy_strings(int argc, const char* const* argv, unsigned long* page, unsigned long p, int from_kmem);
int do_execve(char* filename, char** argv, char** envp, register_frame* regs);
int flush_old_exec(binprm* bprm);
int open_dentry(dentry* d, int mode);
long read_exec(dentry* d, unsigned long offset, char* addr, unsigned long count, int to_kmem);
}

// The list of registered formats, newest first.
extern binfmt* formats;

// The built-in formats.
int init_elf_binfmt();
int init_script_binfmt();
int load_script(binprm* bprm, register_frame* regs);

// The "#!" line of a script at the start of buf (the file's first 128
// bytes): its interpreter path, the interpreter's name (the path after its
// last "/") and the optional single argument (the rest of the line, inner
// blanks included, or null). Cuts buf in place; -ENOEXEC when the line
// names no interpreter.
int parse_script_line(char* buf, char** interp, char** name, char** arg);
