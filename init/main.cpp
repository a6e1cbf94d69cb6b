// start_kernel: the fixed order in which the kernel brings itself up, the
// delay-loop calibration, and init, the first process, which finishes
// start-up in process context and executes the first user program.
#include <vemox/guards.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/config.h>
#include <vemox/sched.h>
#include <vemox/smp_lock.h>
#include <vemox/timer.h>
#include <vemox/startup_trace.h>
#include <asm/delay.h>
#include <asm/kernel_syscalls.h>
#include <asm/system.h>
#include <vemox/export.h>
#if CONFIG_SELFTEST
#include "../tests/kernel/selftest.h"
#endif

extern "C" {
unsigned long memory_start, memory_end;
int boot_cpu_flag = 1;
unsigned long loops_per_sec = 4096;
}

int smp_threads_ready;

namespace {

constexpr int RAMDISK_MAJOR = 1;

__init void smp_init()
{
    smp_boot_cpus();
    smp_threads_ready = 1;
    smp_commence();
}

// Spins until the clock ticks. Without a ticking clock the wait would never
// end, so it gives up after a bound and calibrate_delay keeps its value.
bool wait_for_tick()
{
    unsigned long start = jiffies;
    for (unsigned long spins = 0; spins < 100000000; spins++) {
        if (jiffies != start)
            return true;
        asm volatile("" : : : "memory");
    }
    return false;
}

int open_console()
{
    int fd = open("/dev/console", 2 /* read-write */, 0);
    if (fd < 0)
        return fd;
    dup(0);
    dup(0);
    return 0;
}

int do_vemoxrc(void* program)
{
    static const char* argv[] = {"vemoxrc", nullptr};
    close(0);
    close(1);
    close(2);
    setsid();
    open_console();
    return execve(static_cast<const char*>(program), argv, envp_init);
}

__init void do_basic_setup()
{
    make_current_child_reaper();

    if constexpr (config::mtrr)
        STARTUP(mtrr_init());
    STARTUP(sysctl_init());
    STARTUP(pci_init());
    STARTUP(sock_init());

    STARTUP(kernel_thread(bdflush, nullptr, 0xE00));
    STARTUP(kernel_thread(kupdate, nullptr, 0xE00));
    STARTUP(kswapd_setup());
    STARTUP(kernel_thread(kpiod, nullptr, 0xE00));
    STARTUP(kernel_thread(kswapd, nullptr, 0xE00));

    real_root_dev = ROOT_DEV;
    int saved_mountflags = root_mountflags;
    if (initrd_start && mount_initrd)
        root_mountflags &= ~1;
    else
        mount_initrd = 0;

    STARTUP(device_setup());
    STARTUP(binfmt_setup());
    STARTUP(filesystem_setup());
    STARTUP(mount_root());
    root_mountflags = saved_mountflags;

    if (mount_initrd && ROOT_DEV != real_root_dev && MAJOR(ROOT_DEV) == RAMDISK_MAJOR &&
        MINOR(ROOT_DEV) == 0) {
        static char vemoxrc_path[] = "/vemoxrc";
        int pid = kernel_thread(do_vemoxrc, vemoxrc_path, 17);
        if (pid > 0) {
            int i;
            while ((i = waitpid(-1, nullptr, 0)) != pid && i >= 0)
                ;
        }
        // The program may have chosen another root through sysctl.
        if (MAJOR(real_root_dev) != RAMDISK_MAJOR || MINOR(real_root_dev) != 0) {
            STARTUP(autodetect_raid());
            int error = change_root(real_root_dev, "/initrd");
            if (error)
                printk(KERN_ERR "Change root to /initrd: error %d\n", error);
        }
    }
}

int init(void*)
{
    {
        kernel_lock_guard k;
        STARTUP(do_basic_setup());
        STARTUP(free_initmem());
    }

#if CONFIG_SELFTEST
    selftest_run_all();
#endif

    if (open_console() < 0)
        printk("Warning: unable to open an initial console.\n");

    if (execute_command)
        execve(execute_command, argv_init, envp_init);
    execve("/sbin/init", argv_init, envp_init);
    execve("/etc/init", argv_init, envp_init);
    execve("/bin/init", argv_init, envp_init);
    execve("/bin/sh", argv_init, envp_init);
    panic("No init found.  Try passing init= option to kernel.");
}

}  // namespace

// Measures how many iterations of the delay loop fit in one clock tick:
// first by doubling, then by refining eight more bits from the top down.
__init void calibrate_delay()
{
    loops_per_sec = 4096;
    printk("Calibrating delay loop... ");
    unsigned long found = 0;
    while ((loops_per_sec <<= 1) != 0) {
        if (!wait_for_tick())
            break;
        unsigned long ticks = jiffies;
        __delay(loops_per_sec);
        if (jiffies != ticks) {
            found = loops_per_sec;
            break;
        }
    }
    if (!found) {
        // The clock does not tick yet: keep the initial value.
        loops_per_sec = 4096;
        printk("no clock tick, keeping %lu loops\n", loops_per_sec);
        return;
    }

    loops_per_sec >>= 1;
    unsigned long loopbit = loops_per_sec;
    for (int lps_precision = 8; lps_precision-- && (loopbit >>= 1) != 0;) {
        loops_per_sec |= loopbit;
        wait_for_tick();
        unsigned long ticks = jiffies;
        __delay(loops_per_sec);
        if (jiffies != ticks)
            loops_per_sec &= ~loopbit;
    }

    loops_per_sec *= 100;  // ticks per second
    printk("%lu.%02lu BogoMIPS\n", (loops_per_sec + 2500) / 500000,
           ((loops_per_sec + 2500) / 5000) % 100);
}

extern "C" __init void start_kernel()
{
    char* command_line_p;

    // Secondary processors come through the same head code and are handed
    // to their own initialisation here.
    if constexpr (config::smp) {
        if (!boot_cpu_flag)
            initialize_secondary();
        boot_cpu_flag = 0;
    }

    printk("%s", vemox_banner);
    STARTUP(setup_arch(&command_line_p, &memory_start, &memory_end));
    memory_start = STARTUP(paging_init(memory_start, memory_end));
    STARTUP(trap_init());
    memory_start = STARTUP(init_IRQ(memory_start));
    STARTUP(sched_init());
    STARTUP(time_init());
    STARTUP(parse_options(command_line_p));
    memory_start = STARTUP(console_init(memory_start, memory_end));
    STARTUP(init_modules());
    if (prof_shift) {
        prof_buffer = reinterpret_cast<unsigned int*>(memory_start);
        prof_len = (unsigned long)(_etext - stext) >> prof_shift;
        memory_start += prof_len * sizeof(unsigned int);
        memset(prof_buffer, 0, prof_len * sizeof(unsigned int));
    }
    memory_start = STARTUP(kmem_cache_init(memory_start, memory_end));
    if constexpr (config::smp)
        STARTUP(__global_sti());
    else
        STARTUP(__sti());
    STARTUP(calibrate_delay());
    if (initrd_start && !initrd_below_start_ok && initrd_start < memory_start) {
        printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
               initrd_start, memory_start);
        initrd_start = 0;
    }
    STARTUP(mem_init(memory_start, memory_end));
    STARTUP(kmem_cache_sizes_init());
    STARTUP(proc_root_init());
    STARTUP(uidcache_init());
    STARTUP(filescache_init());
    STARTUP(dcache_init(memory_end - memory_start));
    STARTUP(vma_init());
    STARTUP(buffer_init(memory_end - memory_start));
    STARTUP(page_cache_init(memory_end - memory_start));
    STARTUP(kiobuf_init());
    STARTUP(signals_init());
    STARTUP(inode_init());
    STARTUP(file_table_init());
    STARTUP(ipc_init());
    if constexpr (config::quota)
        STARTUP(dquot_init_hash());
    STARTUP(check_bugs());
    printk("POSIX conformance testing: not done\n");
    if constexpr (config::smp)
        STARTUP(smp_init());

    // Until tasks can be created the boot processor runs init itself.
    if (kernel_thread(init, nullptr, 0xE00) < 0)
        init(nullptr);

    set_current_need_resched();
    cpu_idle();
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(loops_per_sec);
}  // namespace
