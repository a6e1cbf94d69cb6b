// Multiprocessor start-up and cross-processor requests. Until secondary
// processors are started the boot processor runs alone; the uniprocessor
// build keeps only the forms that do nothing.
#include <vemox/init_entries.h>
#include <vemox/panic.h>

void smp_send_stop() {}

#if CONFIG_SMP
void init_smp_config() {}
void smp_boot_cpus() {}
void smp_commence() {}
void smp_setup(char*, int*) {}

void initialize_secondary()
{
    for (;;)
        asm volatile("cli; hlt");
}
#endif
