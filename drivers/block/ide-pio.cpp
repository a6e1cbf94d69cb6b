// PIO-mode helpers for chipset tuning: the timing of each mode, the drives
// that lie about the fastest mode they can take, the best mode for a drive,
// and the system bus speed the timings are worked out against.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <vemox/pci.h>
#include <vemox/string.h>
#include <vemox/export.h>

namespace {

struct pio_limit {
    const char* model_prefix;
    int max_pio;
};

// First matching prefix wins: longer texts stand before the shorter texts
// they begin with ("WDC AC21200" before "WDC AC2120").
const pio_limit ide_pio_blacklist[] = {
    {"Conner Peripherals 540MB - CFS540A", 3},
    {"WDC AC2700", 3}, {"WDC AC2540", 3}, {"WDC AC2420", 3}, {"WDC AC2340", 3}, {"WDC AC2250", 0},
    {"WDC AC2200", 0}, {"WDC AC21200", 4}, {"WDC AC2120", 0}, {"WDC AC2850", 3}, {"WDC AC1270", 3},
    {"WDC AC1170", 1}, {"WDC AC1210", 1}, {"WDC AC280", 0}, {"WDC AC31000", 3}, {"WDC AC31200", 3},
    {"Maxtor 7131 AT", 1}, {"Maxtor 7171 AT", 1}, {"Maxtor 7213 AT", 1}, {"Maxtor 7245 AT", 1},
    {"Maxtor 7345 AT", 1}, {"Maxtor 7546 AT", 3}, {"Maxtor 7540 AV", 3},
    {"SAMSUNG SHD-3121A", 1}, {"SAMSUNG SHD-3122A", 1}, {"SAMSUNG SHD-3172A", 1},
    {"ST5660A", 3}, {"ST3660A", 3}, {"ST3630A", 3}, {"ST3655A", 3}, {"ST3391A", 3}, {"ST3390A", 1},
    {"ST3600A", 1}, {"ST3290A", 0}, {"ST3144A", 0},
    {"QUANTUM ELS127A", 0}, {"QUANTUM ELS170A", 0}, {"QUANTUM LPS240A", 0}, {"QUANTUM LPS210A", 3},
    {"QUANTUM LPS270A", 3}, {"QUANTUM LPS365A", 3}, {"QUANTUM LPS540A", 3}, {"QUANTUM LIGHTNING 540A", 3},
    {"QUANTUM LIGHTNING 730A", 3}, {"QUANTUM FIREBALL", 3},
};
static_assert(sizeof(ide_pio_blacklist) / sizeof(ide_pio_blacklist[0]) == 45);

}  // namespace

extern "C" {

const ide_pio_timing ide_pio_timings[6] = {
    {70, 165, 600}, {50, 125, 383}, {30, 100, 240}, {30, 80, 180}, {25, 70, 120}, {20, 50, 100},
};

int ide_scan_pio_blacklist(const char* model)
{
    for (const pio_limit& p : ide_pio_blacklist) {
        if (!strncmp(p.model_prefix, model, strlen(p.model_prefix)))
            return p.max_pio;
    }
    return -1;
}

u8 ide_get_best_pio_mode(ide_drive* drive, u8 mode_wanted, u8 max_mode, ide_pio_data* d)
{
    int pio_mode;
    unsigned cycle_time = 0;
    u8 use_iordy = 0, overridden = 0, blacklisted = 0;
    hd_driveid* id = drive->id;
    if (mode_wanted != 255) {
        pio_mode = mode_wanted;
    } else if (!id) {
        pio_mode = 0;
    } else if ((pio_mode = ide_scan_pio_blacklist(reinterpret_cast<const char*>(id->model))) != -1) {
        overridden = blacklisted = 1;
        use_iordy = pio_mode > 2;
    } else {
        pio_mode = id->tPIO;
        if (pio_mode > 2) {
            pio_mode = 2;
            overridden = 1;
        }
        if (id->field_valid & 2) {
            if (id->capability & 8) {
                use_iordy = 1;
                cycle_time = id->eide_pio_iordy;
                if (id->eide_pio_modes & 7) {
                    overridden = 0;
                    pio_mode = (id->eide_pio_modes & 4) ? 5 : (id->eide_pio_modes & 2) ? 4 : 3;
                }
            } else {
                cycle_time = id->eide_pio;
            }
        }
        // Drives that claim modes 1 to 3 are run one mode slower.
        if (pio_mode >= 1 && pio_mode <= 3) {
            pio_mode--;
            overridden = 1;
            if (cycle_time && cycle_time < unsigned(ide_pio_timings[pio_mode].cycle_time))
                cycle_time = 0;
        }
    }
    if (pio_mode > max_mode) {
        pio_mode = max_mode;
        cycle_time = 0;
    }
    if (d) {
        d->pio_mode = u8(pio_mode);
        d->cycle_time = cycle_time ? cycle_time : u32(ide_pio_timings[pio_mode].cycle_time);
        d->use_iordy = use_iordy;
        d->overridden = overridden;
        d->blacklisted = blacklisted;
    }
    return u8(pio_mode);
}

int ide_system_bus_speed()
{
    if (!system_bus_speed) {
        if (idebus_parameter)
            system_bus_speed = idebus_parameter;
        else
            system_bus_speed = pcibios_present() ? 40 : 50;
        printk("ide: Assuming %dMHz system bus speed for PIO modes%s\n", system_bus_speed,
               idebus_parameter ? "" : "; override with idebus=xx");
    }
    return system_bus_speed;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_pio_timings);
}  // namespace
