// Kernel threads, the idle loop and restart.
#include <vemox/init_entries.h>
#include <vemox/reboot.h>
#include <asm/io.h>
#include <uapi/errno.h>

// No task can be created yet: start-up runs init itself.
int kernel_thread(int (*)(void*), void*, unsigned long) { return -ENOSYS; }

void cpu_idle()
{
    for (;;)
        asm volatile("hlt");
}

void reboot_setup(char*, int*) {}

// Pulses the reset line through the keyboard controller; should that fail,
// an empty interrupt table turns the next exception into a triple fault.
void machine_restart(char*)
{
    asm volatile("cli");
    for (int i = 0; i < 100; i++) {
        for (int j = 0; j < 0x10000; j++)
            if ((inb(0x64) & 0x02) == 0)
                break;
        outb(0xfe, 0x64);
    }
    struct [[gnu::packed]] {
        unsigned short limit;
        unsigned long base;
    } no_idt = {0, 0};
    asm volatile("lidt %0; int3" : : "m"(no_idt));
    for (;;)
        asm volatile("hlt");
}
