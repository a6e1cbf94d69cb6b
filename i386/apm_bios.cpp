// The power-management firmware's side: its descriptors and far calls, the
// connection at start-up, the poll timer, the device registration, the
// power-off hook and /proc/apm.
#include "apm_internal.h"
#include <vemox/config.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/miscdevice.h>
#include <vemox/proc_fs.h>
#include <vemox/reboot.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/sysrq.h>
#include <vemox/timer.h>
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/smp.h>
#include <asm/system.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


using namespace apm;

// The far-call pointer to the firmware's 32-bit entry.
struct [[gnu::packed]] apm_far_pointer {
    unsigned long offset;
    unsigned short segment;
};
static_assert(sizeof(apm_far_pointer) == 6);

constexpr unsigned short APM_40 = 0x40, APM_CS = 0x48, APM_CS_16 = 0x50, APM_DS = 0x58;

extern "C" {
apm_far_pointer apm_bios_entry = {0, APM_CS};
}

namespace {

// Around a call: every data segment register 0 (the firmware loads its
// own), EDI and EBP kept; the carry is taken right after the call.
#define APM_CALL                   \
    "pushl %%ds\n\t"               \
    "pushl %%es\n\t"               \
    "pushl %%fs\n\t"               \
    "pushl %%gs\n\t"               \
    "pushl %%edi\n\t"              \
    "pushl %%ebp\n\t"              \
    "xorl %%edx, %%edx\n\t"        \
    "movl %%edx, %%ds\n\t"         \
    "movl %%edx, %%es\n\t"         \
    "movl %%edx, %%fs\n\t"         \
    "movl %%edx, %%gs\n\t"         \
    "lcall *%%cs:apm_bios_entry\n\t"
#define APM_RETURN        \
    "popl %%ebp\n\t"      \
    "popl %%edi\n\t"      \
    "popl %%gs\n\t"       \
    "popl %%fs\n\t"       \
    "popl %%es\n\t"       \
    "popl %%ds\n\t"

// One call: ax, bx, cx in; ax, bx, cx, dx, si out; local interrupts off,
// every data segment register 0 during the call. Returns the carry.
int apm_bios_call(u32 func, u32 ebx_in, u32 ecx_in, u32* eax, u32* ebx, u32* ecx, u32* edx, u32* esi)
{
    unsigned long flags;
    __save_flags(flags);
    __cli();
    asm volatile(APM_CALL
                 "setc %%al\n\t"
                 APM_RETURN
                 : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx), "=S"(*esi)
                 : "a"(func), "b"(ebx_in), "c"(ecx_in)
                 : "memory", "cc");
    __restore_flags(flags);
    return *eax & 0xff;
}

// The same for calls whose only result is AX: the carry goes to BL.
int apm_bios_call_simple(u32 func, u32 ebx_in, u32 ecx_in, u32* eax)
{
    unsigned long flags;
    u32 error;
    __save_flags(flags);
    __cli();
    asm volatile(APM_CALL
                 "setc %%bl\n\t"
                 APM_RETURN
                 : "=a"(*eax), "=b"(error), "+c"(ecx_in)
                 : "a"(func), "b"(ebx_in)
                 : "edx", "esi", "memory", "cc");
    __restore_flags(flags);
    return error & 0xff;
}

int apm_driver_version(u16* val)
{
    u32 eax;
    if (apm_bios_call_simple(0x530e, 0, *val, &eax))
        return (eax >> 8) & 0xff;
    *val = u16(eax);
    return APM_SUCCESS;
}

int apm_engage_power_management(u16 device, int enable)
{
    if (!enable && device == 1 && (apm_bios_info.flags & APM_BIOS_DISABLED))
        return APM_DISABLED;
    u32 eax;
    if (apm_bios_call_simple(0x530f, device, u32(enable), &eax))
        return (eax >> 8) & 0xff;
    if (device == 1) {
        if (enable)
            apm_bios_info.flags &= u16(~APM_BIOS_DISENGAGED);
        else
            apm_bios_info.flags |= APM_BIOS_DISENGAGED;
    }
    return APM_SUCCESS;
}

int apm_magic(void*)
{
    for (;;)
        schedule();
}

void apm_power_off()
{
    // The firmware is called on the boot processor only.
    while (cpu_number_map(smp_processor_id()) != 0) {
        kernel_thread(apm_magic, nullptr, 0xe11);
        schedule();
    }
    (void)set_power_state(APM_STATE_OFF);
}

timer_list apm_timer;

void apm_timer_fn(unsigned long)
{
    apm_event_handler();
    mod_timer(&apm_timer, jiffies + HZ);
}

file_operations apm_bios_fops = {
    nullptr, do_read, nullptr, nullptr, do_poll, do_ioctl, nullptr, do_open, nullptr, do_release,
};

misc_device apm_device = {134, "apm", &apm_bios_fops, nullptr, nullptr};

int apm_get_info(char* buf, char**, off_t, int, int)
{
    power_status st;
    bool have = false;
    if (smp_num_cpus == 1)
        have = get_power_status(&st.status, &st.bat, &st.life) == APM_SUCCESS;
    return format_apm_line(buf, apm_bios_info.version, apm_bios_info.flags, have ? &st : nullptr);
}

// Descriptor base and limit.
void set_desc(unsigned short sel, unsigned long base, unsigned long limit)
{
    desc_struct& d = gdt_table[sel >> 3];
    d.a = (d.a & 0x0000ffff) | u32(base & 0xffff) << 16;
    d.b = (d.b & 0x00ffff00) | u32((base >> 16) & 0xff) | u32(base & 0xff000000);
    d.a = (d.a & 0xffff0000) | u32(limit & 0xffff);
    d.b = (d.b & 0xfff0ffff) | u32(limit & 0xf0000);
}

void connect()
{
    if (apm_bios_info.version > 0x100) {
        u16 version = apm_bios_info.version > 0x0102 ? 0x0102 : apm_bios_info.version;
        if (apm_driver_version(&version) != APM_SUCCESS)
            version = 0x100;
        apm_bios_info.version = version;
    }
    if (debug && smp_num_cpus == 1) {
        printk(KERN_INFO "apm: Connection version %d.%d\n", (apm_bios_info.version >> 8) & 0xff,
               apm_bios_info.version & 0xff);
        u16 status, bat, life;
        if (get_power_status(&status, &bat, &life) != APM_SUCCESS) {
            printk(KERN_INFO "apm: power status not available\n");
        } else {
            static const char* const ac_text[] = {"off line", "on line", "on backup power"};
            static const char* const bat_text[] = {"high", "low", "critical", "charging"};
            unsigned ac = (status >> 8) & 0xff, b = status & 0xff;
            printk(KERN_INFO "apm: AC %s, battery status %s, battery life ", ac < 3 ? ac_text[ac] : "unknown",
                   b < 4 ? bat_text[b] : "unknown");
            if ((bat & 0xff) == 0xff)
                printk("unknown\n");
            else
                printk("%d%%\n", bat & 0xff);
            if (apm_bios_info.version > 0x100) {
                printk(KERN_INFO "apm: battery flag 0x%02x, battery life ", (bat >> 8) & 0xff);
                if (life == 0xffff)
                    printk("unknown\n");
                else
                    printk("%d %s\n", life & 0x7fff, (life & 0x8000) ? "minutes" : "seconds");
            }
        }
    }
    if ((apm_bios_info.flags & APM_BIOS_DISENGAGED) && apm_bios_info.version > 0x100) {
        int err = apm_engage_power_management(1, 1);
        if (err) {
            apm_error("engage power management", err);
            return;
        }
    }
    if (power_off_enabled)
        acpi_power_off = apm_power_off;
    sysrq_power_off = apm_power_off;
}

}  // namespace

namespace apm {

const struct apm_bios_info& bios_info() { return apm_bios_info; }

int set_power_state(u16 state)
{
    u32 eax;
    if (apm_bios_call_simple(0x5307, 1, state, &eax))
        return (eax >> 8) & 0xff;
    return APM_SUCCESS;
}

int get_pm_event(u16* event, u16* info)
{
    u32 eax, ebx, ecx, edx, esi;
    if (apm_bios_call(0x530b, 0, 0, &eax, &ebx, &ecx, &edx, &esi))
        return (eax >> 8) & 0xff;
    *event = u16(ebx);
    *info = apm_bios_info.version < 0x0102 ? 0xffff : u16(ecx);
    return APM_SUCCESS;
}

int get_power_status(u16* status, u16* bat, u16* life)
{
    u32 eax, ebx, ecx, edx, esi;
    if (apm_bios_call(0x530a, 1, 0, &eax, &ebx, &ecx, &edx, &esi))
        return (eax >> 8) & 0xff;
    *status = u16(ebx);
    *bat = u16(ecx);
    *life = apm_bios_info.version > 0x100 ? u16(edx) : 0xffff;
    return APM_SUCCESS;
}

}  // namespace apm

__init int apm_init()
{
    if (apm_bios_info.version == 0) {
        printk(KERN_INFO "apm: BIOS not found.\n");
        return -1;
    }
    printk(KERN_INFO "apm: BIOS version %d.%d Flags 0x%02x (Driver version %s)\n",
           (apm_bios_info.version >> 8) & 0xff, apm_bios_info.version & 0xff, apm_bios_info.flags, driver_version);
    if (!(apm_bios_info.flags & APM_32_BIT_SUPPORT)) {
        printk(KERN_INFO "apm: no 32 bit BIOS support\n");
        return -1;
    }
    if (apm_bios_info.version == 0x0001)
        apm_bios_info.version = 0x0100;
    if (apm_bios_info.version <= 0x0101)
        apm_bios_info.cseg_16_len = 0;
    if (debug) {
        printk(KERN_INFO "apm: entry %x:%lx cseg16 %x dseg %x", apm_bios_info.cseg,
               (unsigned long)apm_bios_info.offset, apm_bios_info.cseg_16, apm_bios_info.dseg);
        if (apm_bios_info.version > 0x100)
            printk(" cseg len %x, dseg len %x", apm_bios_info.cseg_len, apm_bios_info.dseg_len);
        if (apm_bios_info.version > 0x101)
            printk(" cseg16 len %x", apm_bios_info.cseg_16_len);
        printk("\n");
    }
    if (apm_disabled) {
        printk(KERN_NOTICE "apm: disabled on user request.\n");
        return -1;
    }
    if (smp_num_cpus > 1 && !power_off_enabled) {
        printk(KERN_NOTICE "apm: disabled - APM is not SMP safe.\n");
        return -1;
    }
    set_desc(APM_40, __va(0x40ul << 4), 0xbff);
    set_desc(APM_CS, __va((unsigned long)apm_bios_info.cseg << 4), 0xffff);
    set_desc(APM_CS_16, __va((unsigned long)apm_bios_info.cseg_16 << 4), 0xffff);
    set_desc(APM_DS, __va((unsigned long)apm_bios_info.dseg << 4), 0xffff);
    apm_bios_entry.offset = apm_bios_info.offset;
    apm_bios_entry.segment = APM_CS;
    connect();

    if (proc_entry* e = create_proc_entry("apm", 0, nullptr))
        e->get_info = apm_get_info;
    if (smp_num_cpus > 1) {
        printk(KERN_NOTICE "apm: disabled - APM is not SMP safe (power off active).\n");
        return -1;
    }
    init_timer(&apm_timer);
    apm_timer.function = apm_timer_fn;
    apm_timer.expires = jiffies + HZ;
    add_timer(&apm_timer);
    misc_register(&apm_device);
    return 0;
}
