// Start-up: globals set while the kernel starts, the boot-option tables'
// handler types and the initialisation entries start_kernel, init and
// do_basic_setup call in their fixed order. Each entry is defined in the
// directory of the subsystem that owns it.
#pragma once
#include <vemox/compiler.h>
#include <vemox/types.h>

// Handler of a boot option: a cooked handler gets the text after the leading
// integers and the integer vector (ints[0] = count, ints[1..10] values); a
// raw handler gets the text after the prefix and a null vector.
typedef void (*setup_handler)(char* str, int* ints);

struct kernel_param {
    const char* str;
    setup_handler setup_func;
};

extern "C" {
extern unsigned long memory_start, memory_end;
extern char command_line[256];
extern char saved_command_line[256];
extern char* execute_command;
extern const char* argv_init[10];
extern const char* envp_init[10];
extern int root_mountflags;
extern kdev_t ROOT_DEV;
// The root a /vemoxrc program chose (sysctl kernel/real-root-dev): a whole
// integer wide, since the sysctl row transfers one; the low 16 bits count.
extern int real_root_dev;
extern unsigned long loops_per_sec;
extern int prof_shift;
extern unsigned int* prof_buffer;
extern unsigned long prof_len;
extern unsigned long i386_endbase;
extern const char vemox_banner[];

// Layout symbols of the linker script.
extern char _text[], _etext[], _edata[], _end[], stext[];
extern char __init_begin[], __init_end[], __bss_start[];
extern char empty_zero_page[];

// Boot processor flag: 1 in the image; 0 once the boot processor passed.
extern int boot_cpu_flag;

void start_kernel() __noreturn;
}

void parse_options(char* line);
int checksetup(char* line);
char* get_options(char* str, int* ints);
kdev_t name_to_kdev_t(const char* line);
void calibrate_delay();

// Option handlers of start-up itself.
void profile_setup(char* str, int* ints);
void root_dev_setup(char* line, int* ints);
void ramdisk_start_setup(char* str, int* ints);
void load_ramdisk(char* str, int* ints);
void prompt_ramdisk(char* str, int* ints);
void ramdisk_size(char* str, int* ints);
void no_initrd(char* str, int* ints);
