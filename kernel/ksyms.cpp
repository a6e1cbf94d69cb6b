// The kernel's own module record and its export table: the functions and
// variables modules may link against.
#include <vemox/binfmts.h>
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/export.h>
#include <vemox/fork.h>
#include <vemox/fs.h>
#include <vemox/init_entries.h>
#include <vemox/interrupt.h>
#include <vemox/iobuf.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/personality.h>
#include <vemox/sched.h>
#include <vemox/signal.h>
#include <vemox/slab.h>
#include <vemox/sysctl.h>
#include <vemox/timer.h>
#include <vemox/tty.h>
#include <vemox/vmalloc.h>
#include <vemox/wait.h>
#include <asm/delay.h>
#include <asm/semaphore.h>

extern "C" {
extern const ksymtab_entry __start___ksymtab[], __stop___ksymtab[];
extern const ex_table_entry __start___ex_table[], __stop___ex_table[];
// Semaphore and user-access routines called from assembly with their
// arguments in registers.
void __down_failed();
void __down_failed_interruptible();
void __down_failed_trylock();
void __up_wakeup();
void __get_user_1();
void __get_user_2();
void __get_user_4();
void __put_user_1();
void __put_user_2();
void __put_user_4();
}

module kernel_module = {
    sizeof(module), nullptr, "", 0, 1, MOD_RUNNING, 0, 0, __start___ksymtab, nullptr, nullptr,
    nullptr, nullptr, __start___ex_table, __stop___ex_table, nullptr, nullptr, nullptr,
};

void init_modules()
{
    kernel_module.nsyms = unsigned(__stop___ksymtab - __start___ksymtab);
}

namespace {

// Tells a loader that the names below carry version suffixes.
[[gnu::section(".kstrtab")]] constexpr char using_versions_name[] = "Using_Versions";
[[gnu::section("__ksymtab"), gnu::used]] const ksymtab_entry using_versions = {1, using_versions_name};

EXPORT_SYMBOL_NOVERS(__down_failed);
EXPORT_SYMBOL_NOVERS(__down_failed_interruptible);
EXPORT_SYMBOL_NOVERS(__down_failed_trylock);
EXPORT_SYMBOL_NOVERS(__up_wakeup);
// The slow halves of down() and up(), which the inline semaphore
// operations call directly: ordinary C calls, so versioned.
EXPORT_SYMBOL(__down);
EXPORT_SYMBOL(__down_interruptible);
EXPORT_SYMBOL(__down_trylock);
EXPORT_SYMBOL(__up);
EXPORT_SYMBOL_NOVERS(__get_user_1);
EXPORT_SYMBOL_NOVERS(__get_user_2);
EXPORT_SYMBOL_NOVERS(__get_user_4);
EXPORT_SYMBOL_NOVERS(__put_user_1);
EXPORT_SYMBOL_NOVERS(__put_user_2);
EXPORT_SYMBOL_NOVERS(__put_user_4);

// Modules and execution domains.
EXPORT_SYMBOL(get_module_symbol);
#if CONFIG_KMOD
EXPORT_SYMBOL(request_module);
#endif
EXPORT_SYMBOL(lookup_exec_domain);
EXPORT_SYMBOL(register_exec_domain);
EXPORT_SYMBOL(unregister_exec_domain);

// Sysctl.
EXPORT_SYMBOL(register_sysctl_table);
EXPORT_SYMBOL(unregister_sysctl_table);
EXPORT_SYMBOL(proc_dostring);
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(sysctl_string);
EXPORT_SYMBOL(sysctl_intvec);

// Messages, memory, scheduling.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(simple_strtoul);
EXPORT_SYMBOL(kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vfree);
#if CONFIG_BIGMEM
// File offsets in pages: a module's mapping reaches past 4 GB into a file.
EXPORT_SYMBOL(do_mmap_pgoff);
#endif
EXPORT_SYMBOL(__get_free_pages);
EXPORT_SYMBOL(free_pages);
EXPORT_SYMBOL(jiffies);
EXPORT_SYMBOL(schedule);
EXPORT_SYMBOL(__wake_up);
EXPORT_SYMBOL(sleep_on);
EXPORT_SYMBOL(interruptible_sleep_on);
EXPORT_SYMBOL(kernel_thread);
EXPORT_SYMBOL(daemonize);
EXPORT_SYMBOL(send_sig);
EXPORT_SYMBOL(capable);
// Interrupt lines, I/O port regions and delays, for loadable drivers.
EXPORT_SYMBOL(request_irq);
EXPORT_SYMBOL(free_irq);
EXPORT_SYMBOL(check_region);
EXPORT_SYMBOL(request_region);
EXPORT_SYMBOL(release_region);
EXPORT_SYMBOL(__const_udelay);
// The lock of the block request queues, which adapter drivers hold when
// they hand finished commands back.
EXPORT_SYMBOL(io_request_lock);

// Devices, file systems, binary formats, line disciplines.
EXPORT_SYMBOL(register_chrdev);
EXPORT_SYMBOL(unregister_chrdev);
EXPORT_SYMBOL(register_blkdev);
EXPORT_SYMBOL(unregister_blkdev);
EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(get_fs_type);
EXPORT_SYMBOL(unregister_filesystem);
EXPORT_SYMBOL(register_binfmt);
EXPORT_SYMBOL(unregister_binfmt);
EXPORT_SYMBOL(tty_register_ldisc);

// Kernel I/O vectors and the pinning of user pages for them.
EXPORT_SYMBOL(alloc_kiovec);
EXPORT_SYMBOL(free_kiovec);
EXPORT_SYMBOL(expand_kiobuf);
EXPORT_SYMBOL(brw_kiovec);
EXPORT_SYMBOL(map_user_kiobuf);
EXPORT_SYMBOL(unmap_kiobuf);

}  // namespace
