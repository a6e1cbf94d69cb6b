// The floppy driver's vocabulary: the 32 disk formats, the seven drive
// kinds, the "floppy=" keywords, the drive kinds read from the CMOS, and
// the computations that depend on nothing but their arguments (specify
// bytes, the motor-off phase, the sector IDs of a formatted track).
#include "floppy.h"
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/timer.h>
#include <vemox/string.h>
#include <asm/io.h>

namespace floppy {

floppy_format floppy_type[32] = {
    {0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, nullptr},
    {720, 9, 2, 40, 0, 0x2a, 0x02, 0xdf, 0x50, "d360"},
    {2400, 15, 2, 80, 0, 0x1b, 0x00, 0xdf, 0x54, "h1200"},
    {720, 9, 1, 80, 0, 0x2a, 0x02, 0xdf, 0x50, "D360"},
    {1440, 9, 2, 80, 0, 0x2a, 0x02, 0xdf, 0x50, "D720"},
    {720, 9, 2, 40, 1, 0x23, 0x01, 0xdf, 0x50, "h360"},
    {1440, 9, 2, 80, 0, 0x23, 0x01, 0xdf, 0x50, "h720"},
    {2880, 18, 2, 80, 0, 0x1b, 0x00, 0xcf, 0x6c, "H1440"},
    {5760, 36, 2, 80, 0, 0x1b, 0x43, 0xaf, 0x54, "E2880"},
    {6240, 39, 2, 80, 0, 0x1b, 0x43, 0xaf, 0x28, "E3120"},
    {2880, 18, 2, 80, 0, 0x25, 0x00, 0xdf, 0x02, "h1440"},
    {3360, 21, 2, 80, 0, 0x1c, 0x00, 0xcf, 0x0c, "H1680"},
    {820, 10, 2, 41, 1, 0x25, 0x01, 0xdf, 0x2e, "h410"},
    {1640, 10, 2, 82, 0, 0x25, 0x02, 0xdf, 0x2e, "H820"},
    {2952, 18, 2, 82, 0, 0x25, 0x00, 0xdf, 0x02, "h1476"},
    {3444, 21, 2, 82, 0, 0x25, 0x00, 0xdf, 0x0c, "H1722"},
    {840, 10, 2, 42, 1, 0x25, 0x01, 0xdf, 0x2e, "h420"},
    {1660, 10, 2, 83, 0, 0x25, 0x02, 0xdf, 0x2e, "H830"},
    {2988, 18, 2, 83, 0, 0x25, 0x00, 0xdf, 0x02, "h1494"},
    {3486, 21, 2, 83, 0, 0x25, 0x00, 0xdf, 0x0c, "H1743"},
    {1760, 11, 2, 80, 0, 0x1c, 0x09, 0xcf, 0x00, "h880"},
    {2080, 13, 2, 80, 0, 0x1c, 0x01, 0xcf, 0x00, "D1040"},
    {2240, 14, 2, 80, 0, 0x1c, 0x19, 0xcf, 0x00, "D1120"},
    {3200, 20, 2, 80, 0, 0x1c, 0x20, 0xcf, 0x2c, "h1600"},
    {3520, 22, 2, 80, 0, 0x1c, 0x08, 0xcf, 0x2e, "H1760"},
    {3840, 24, 2, 80, 0, 0x1c, 0x20, 0xcf, 0x00, "H1920"},
    {6400, 40, 2, 80, 0, 0x25, 0x5b, 0xcf, 0x00, "E3200"},
    {7040, 44, 2, 80, 0, 0x25, 0x5b, 0xcf, 0x00, "E3520"},
    {7680, 48, 2, 80, 0, 0x25, 0x63, 0xcf, 0x00, "E3840"},
    {3680, 23, 2, 80, 0, 0x1c, 0x10, 0xcf, 0x00, "H1840"},
    {1600, 10, 2, 80, 0, 0x25, 0x02, 0xdf, 0x2e, "D800"},
    {3200, 20, 2, 80, 0, 0x1c, 0x00, 0xcf, 0x2c, "H1600"},
};

namespace {
// Rows of the kind table share their error limits, flags and poll interval.
constexpr floppy_drive_params kind(s8 cmos, u32 rate, u32 hlt, u32 hut, u32 srt, u32 spinup,
                                   u8 stop_offset, u8 rps, u8 tracks, u8 interleave,
                                   const s16 (&probe)[8], u32 native)
{
    floppy_drive_params p{};
    p.cmos_type = cmos;
    p.max_rate = rate;
    p.head_load_ms = hlt;
    p.head_unload_ms = hut;
    p.step_rate_us = srt;
    p.spinup_ticks = spinup;
    p.spindown_ticks = 300;
    p.stop_offset = stop_offset;
    p.select_ticks = 2;
    p.rotations_per_sec = rps;
    p.max_tracks = tracks;
    p.timeout_ticks = 300;
    p.interleave_limit = interleave;
    p.error_limits[FD_ABORT_AFTER] = 3;
    p.error_limits[FD_TRACK_READ_AFTER] = 1;
    p.error_limits[FD_RESET_AFTER] = 2;
    p.error_limits[FD_RECAL_AFTER] = 0;
    p.error_limits[FD_REPORT_AFTER] = 2;
    for (int i = 0; i < 8; i++)
        p.probe_list[i] = probe[i];
    p.check_interval = 150;
    p.native_type = native;
    return p;
}
}  // namespace

const floppy_drive_params default_drive_params_init[7] = {
    kind(0, 500, 16, 16, 8000, 100, 0, 5, 80, 20, {7, 4, 8, 2, 1, 5, 3, 10}, 0),
    kind(1, 300, 16, 16, 8000, 100, 0, 5, 40, 17, {1, 0, 0, 0, 0, 0, 0, 0}, 1),
    kind(2, 500, 16, 16, 6000, 40, 14, 6, 83, 17, {2, 5, 6, 23, 10, 20, 12, 0}, 2),
    kind(3, 250, 16, 16, 3000, 100, 0, 5, 83, 20, {4, 22, 21, 30, 3, 0, 0, 0}, 4),
    kind(4, 500, 16, 16, 4000, 40, 10, 5, 83, 20, {7, 4, 25, 22, 31, 21, 29, 11}, 7),
    kind(5, 1000, 15, 8, 3000, 40, 10, 5, 83, 40, {7, 8, 4, 25, 28, 22, 31, 21}, 8),
    kind(6, 1000, 15, 8, 3000, 40, 10, 5, 83, 40, {7, 8, 4, 25, 28, 22, 31, 21}, 8),
};
floppy_drive_params default_drive_params[7] = {
    default_drive_params_init[0], default_drive_params_init[1], default_drive_params_init[2],
    default_drive_params_init[3], default_drive_params_init[4], default_drive_params_init[5],
    default_drive_params_init[6],
};
const char* const drive_kind_names[7] = {"unknown", "360K PC", "1.2M", "720k", "1.44M", "2.88M AMI BIOS",
                                         "2.88M"};

floppy_drive_params drive_params[N_DRIVE];
floppy_format* current_type[N_DRIVE];
floppy_format user_params[N_DRIVE];
int floppy_sizes[256];
int floppy_blocksizes[256];

int FLOPPY_IRQ = 6;
int FLOPPY_DMA = 2;
int allowed_drive_mask = 0x33;
int can_use_virtual_dma = 2;
int use_virtual_dma = 0;
int FDC1 = 0x3f0;
int FDC2 = -1;
int print_unex = 1;
int fifo_depth = 10;
int no_fifo = 0;
int slow_floppy = 0;
int initialising = 1;
int have_no_fdc = -5;
int current_drive = 0;

void floppy_set_flags(int*, int param, int flag)
{
    for (auto& p : default_drive_params) {
        if (param)
            p.drive_flags |= u8(flag);
        else
            p.drive_flags &= u8(~flag);
    }
    DPRINT("%s flag 0x%x\n", param ? "Setting" : "Clearing", flag);
}

void daring(int*, int param)
{
    for (auto& p : default_drive_params) {
        if (param) {
            p.select_ticks = 0;
            p.drive_flags |= FD_SILENT_DCL_CLEAR;
        } else {
            p.select_ticks = 2;
            p.drive_flags &= u8(~FD_SILENT_DCL_CLEAR);
        }
    }
    DPRINT("Assuming %s floppy hardware\n", param ? "standard" : "broken");
}

void set_cmos(int* ints)
{
    if (ints[0] != 2) {
        printk("floppy%d: wrong number of parameters for CMOS\n", 0);
        return;
    }
    int current = ints[1];
    if (unsigned(current) >= unsigned(N_DRIVE)) {
        printk("floppy%d: bad drive for set_cmos\n", current);
        return;
    }
    if (current >= 4 && !FDC2)
        FDC2 = 0x370;
    drive_params[current].cmos_type = s8(ints[2]);
    printk("floppy%d: setting CMOS code to %d\n", current, ints[2]);
}

namespace {

struct param_entry {
    const char* name;
    void (*fn)(int* ints, int param, int param2);
    int* var;
    int def_param;
    int param2;
};

void flags_fn(int* ints, int param, int flag) { floppy_set_flags(ints, param, flag); }
void daring_fn(int* ints, int param, int) { daring(ints, param); }
void cmos_fn(int* ints, int, int) { set_cmos(ints); }

const param_entry config_params[24] = {
    {"allowed_drive_mask", nullptr, &allowed_drive_mask, 0xff, 0},
    {"all_drives", nullptr, &allowed_drive_mask, 0xff, 0},
    {"asus_pci", nullptr, &allowed_drive_mask, 0x33, 0},
    {"irq", nullptr, &FLOPPY_IRQ, 6, 0},
    {"dma", nullptr, &FLOPPY_DMA, 2, 0},
    {"daring", daring_fn, nullptr, 1, 0},
    {"two_fdc", nullptr, &FDC2, 0x370, 0},
    {"one_fdc", nullptr, &FDC2, 0, 0},
    {"thinkpad", flags_fn, nullptr, 1, FD_INVERTED_DCL},
    {"broken_dcl", flags_fn, nullptr, 1, FD_BROKEN_DCL},
    {"messages", flags_fn, nullptr, 1, FD_MESSAGES},
    {"silent_dcl_clear", flags_fn, nullptr, 1, FD_SILENT_DCL_CLEAR},
    {"debug", flags_fn, nullptr, 1, FD_DEBUG},
    {"nodma", nullptr, &can_use_virtual_dma, 1, 0},
    {"omnibook", nullptr, &can_use_virtual_dma, 1, 0},
    {"yesdma", nullptr, &can_use_virtual_dma, 0, 0},
    {"fifo_depth", nullptr, &fifo_depth, 10, 0},
    {"nofifo", nullptr, &no_fifo, 0x20, 0},
    {"usefifo", nullptr, &no_fifo, 0, 0},
    {"cmos", cmos_fn, nullptr, 0, 0},
    {"slow", nullptr, &slow_floppy, 1, 0},
    {"unexpected_interrupts", nullptr, &print_unex, 1, 0},
    {"no_unexpected_interrupts", nullptr, &print_unex, 0, 0},
    {"L40SX", nullptr, &print_unex, 0, 0},
};

}  // namespace

// The CMOS register holding the kinds of drives 0 (high nibble) and 1.
u8 read_cmos_drive_byte()
{
    outb_p(0x10, 0x70);
    return inb_p(0x71);
}

void config_types()
{
    bool first = true;
    if (!drive_params[0].cmos_type || !drive_params[1].cmos_type) {
        u8 cmos = read_cmos_drive_byte();
        if (!drive_params[0].cmos_type)
            drive_params[0].cmos_type = s8(cmos >> 4);
        if (!drive_params[1].cmos_type && (cmos & 0x0f))
            drive_params[1].cmos_type = s8(cmos & 0x0f);
    }
    for (int drive = 0; drive < N_DRIVE; drive++) {
        int type = drive_params[drive].cmos_type;
        const char* name = nullptr;
        char temparea[32];
        if (type >= 0 && type <= 6) {
            drive_params[drive] = default_drive_params[type];
            if (type) {
                allowed_drive_mask |= 1 << drive;
                name = drive_kind_names[type];
            }
        } else {
            drive_params[drive] = default_drive_params[0];
            sprintf(temparea, "unknown type %d (usb?)", type);
            name = temparea;
        }
        if (name) {
            printk("%s fd%d is %s", first ? KERN_INFO "Floppy drive(s):" : ",", drive, name);
            first = false;
        }
    }
    if (!first)
        printk("\n");
}

specify_bytes fdc_specify_bytes(u8 version, int rate_code, const floppy_drive_params& p, bool slow,
                                bool no_dma)
{
    static const int rates[4] = {500, 300, 250, 1000};
    int scale = version >= FDC_82072 ? rates[rate_code & 3] : 500;
    bool old_chip = version < FDC_82072;

    int srt = 16 - (scale * int(p.step_rate_us) / 1000 + 499) / 500;
    if (slow)
        srt /= 4;
    if (srt > 0xf)
        srt = 0xf;
    else if (srt < 0)
        srt = 0;

    int hlt = (scale * int(p.head_load_ms) / 2 + 499) / 500;
    if (hlt < 0x01)
        hlt = 0x01;
    else if (hlt > 0x7f)
        hlt = old_chip ? 0x7f : 0;

    int hut = (scale * int(p.head_unload_ms) / 16 + 499) / 500;
    if (hut < 0x1)
        hut = 0x1;
    else if (hut > 0xf)
        hut = old_chip ? 0xf : 0;

    return {u8(srt << 4 | hut), u8(hlt << 1 | (no_dma ? 1 : 0))};
}

unsigned long motor_off_delay(unsigned long now, unsigned long first_read_time,
                              const floppy_drive_params& p)
{
    if (!p.rotations_per_sec)
        return p.spindown_ticks;
    unsigned long delta = now - first_read_time + HZ - p.stop_offset;
    delta = ((delta * p.rotations_per_sec) % HZ) / p.rotations_per_sec;
    return p.spindown_ticks - delta;
}

int format_track_ids(const floppy_format& f, int cylinder, int side, u8* ids)
{
    int size = fd_size_code(f.rate_flags);
    int n = int((f.sectors << 2) >> size);
    if (n <= 0)
        return 0;
    int head_shift = (n + 5) / 6;
    int track_shift = 2 * head_shift + 3;
    int il = f.format_gap < 0x22 ? 2 : 1;
    u8 taken[256] = {};
    for (int count = 0; count < n; count++) {
        ids[count * 4 + 0] = u8(cylinder);
        ids[count * 4 + 1] = u8(side);
        ids[count * 4 + 2] = 0;
        ids[count * 4 + 3] = u8(size);
    }
    int k = (track_shift * cylinder + head_shift * side) % n;
    for (int count = 0; count < n; count++) {
        ids[k * 4 + 2] = u8(count + 1);
        taken[k] = 1;
        if (count + 1 == n)
            break;
        k = (k + il) % n;
        if (taken[k]) {
            ++k;
            if (k >= n) {
                k -= n;
                while (taken[k])
                    ++k;
            }
        }
    }
    return n;
}

}  // namespace floppy

using namespace floppy;

void floppy_setup(char* str, int* ints)
{
    if (!str || !*str) {
        DPRINT("botched floppy option\n");
        DPRINT("Read vemox/drivers/block/README.fd\n");
        return;
    }
    for (const auto& e : config_params) {
        if (strcmp(str, e.name))
            continue;
        int param = ints[0] ? ints[1] : e.def_param;
        if (e.fn)
            e.fn(ints, param, e.param2);
        if (e.var) {
            DPRINT("%s=%d\n", e.name, param);
            *e.var = param;
        }
        return;
    }
    DPRINT("unknown floppy option [%s]\n", str);
    DPRINT("allowed options are:");
    for (const auto& e : config_params)
        printk(" %s", e.name);
    printk("\n");
    DPRINT("Read vemox/drivers/block/README.fd\n");
}
