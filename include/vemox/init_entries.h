// The initialisation entries of every subsystem, in the order start-up calls
// them, and the boot-option handlers the start-up tables name. Each is
// defined in its subsystem's directory.
#pragma once
#include <vemox/types.h>

// start_kernel, in call order.
void setup_arch(char** cmdline_p, unsigned long* memory_start_p, unsigned long* memory_end_p);
unsigned long paging_init(unsigned long start_mem, unsigned long end_mem);  // i386/
// Moves a RAM disk lying above start to the top of low memory (below end).
void relocate_initrd(unsigned long start, unsigned long end);
void trap_init();                                                           // i386/
unsigned long init_IRQ(unsigned long memory_start);                         // i386/
void sched_init();                                                          // kernel/
void time_init();                                                           // i386/
unsigned long console_init(unsigned long kmem_start, unsigned long kmem_end);  // drivers/tty/
void init_modules();                                                        // kernel/
unsigned long kmem_cache_init(unsigned long start, unsigned long end);      // mm/
void __global_sti();                                                        // i386/
void mem_init(unsigned long start_mem, unsigned long end_mem);              // i386/
void kmem_cache_sizes_init();                                               // mm/
void proc_root_init();                                                      // fs/proc/
void uidcache_init();                                                       // kernel/
void filescache_init();                                                     // kernel/
void dcache_init(unsigned long mempages);                                   // fs/
void vma_init();                                                            // mm/
void buffer_init(unsigned long memory_size);                                // fs/
void page_cache_init(unsigned long memory_size);                            // mm/
void kiobuf_init();                                                         // fs/
void signals_init();                                                        // kernel/
void inode_init();                                                          // fs/
void file_table_init();                                                     // fs/
void ipc_init();                                                            // ipc/
void dquot_init_hash();                                                     // fs/
void check_bugs();                                                          // i386/
void smp_boot_cpus();                                                       // i386/
void smp_commence();                                                        // i386/
void initialize_secondary() __attribute__((noreturn));                      // i386/
extern int smp_threads_ready;
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);        // i386/
void cpu_idle() __attribute__((noreturn));                                  // i386/
void free_initmem();                                                        // i386/
void init_smp_config();                                                     // i386/
void __global_cli();                                                        // i386/

// do_basic_setup, in call order.
void mtrr_init();                                                           // i386/
void sysctl_init();                                                         // kernel/
void pci_init();                                                            // drivers/pci/
void sock_init();                                                           // net/
int bdflush(void*);                                                         // fs/
int kupdate(void*);                                                         // fs/
void kswapd_setup();                                                        // mm/
int kpiod(void*);                                                           // mm/
int kswapd(void*);                                                          // mm/
void device_setup();                                                        // drivers/block/
void binfmt_setup();                                                        // fs/
void filesystem_setup();                                                    // fs/
void mount_root();                                                          // fs/
int change_root(kdev_t new_root_dev, const char* put_old);                  // fs/
void autodetect_raid();                                                     // drivers/block/

// The RAM-disk settings of the block layer, written by start-up.
extern "C" {
extern int rd_size, rd_doload, rd_prompt, rd_image_start, mount_initrd;
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern unsigned char drive_info[32];
}

// Boot-option handlers owned by other subsystems.
void reserve_setup(char* str, int* ints);          // kernel/
void smp_setup(char* str, int* ints);              // i386/
void ioapic_setup(char* str, int* ints);           // i386/
void ioapic_pirq_setup(char* str, int* ints);      // i386/
void video_setup(char* str, int* ints);            // drivers/video/
void no_scroll(char* str, int* ints);              // drivers/video/
void kbd_reset_setup(char* str, int* ints);        // drivers/tty/
void no_halt(char* str, int* ints);                // i386/
void slab_poison_setup(char* str, int* ints);      // mm/
void no_387(char* str, int* ints);                 // i386/
void reboot_setup(char* str, int* ints);           // i386/
void eth_setup(char* str, int* ints);              // drivers/net/
void scsi_luns_setup(char* str, int* ints);        // drivers/scsi/
void scsi_logging_setup(char* str, int* ints);     // drivers/scsi/
void floppy_setup(char* str, int* ints);           // drivers/block/
void raid_setup(char* str, int* ints);             // drivers/block/
void pci_setup(char* str, int* ints);              // drivers/pci/
void apm_setup(char* str, int* ints);              // i386/
void ide_setup(char* line);                        // drivers/block/
