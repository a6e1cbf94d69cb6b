// The boot command line: word splitting, the two option tables, and the
// arguments and environment handed to the first program.
//
// Everything here is start-up only and is released by free_initmem.
#include <vemox/init.h>
#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/ctype.h>
#include <vemox/console.h>
#include <vemox/export.h>

namespace {

constexpr int MAX_INIT_ARGS = 8;  // arguments after "init"
constexpr int MAX_INIT_ENVS = 8;  // index of the last environment slot

// Searched before the cooked table; the handler gets the text after the
// prefix and no vector.
__initdata const kernel_param raw_params[] = {
    {"root=", root_dev_setup},
    {"pci=", pci_setup},
#if CONFIG_APM_OPTIONS
    {"apm=", apm_setup},
#endif
    {nullptr, nullptr},
};

// The handler gets the text after the leading integers and the vector.
__initdata const kernel_param cooked_params[] = {
    {"reserve=", reserve_setup},
    {"profile=", profile_setup},
#if CONFIG_SMP
    {"nosmp", smp_setup},
    {"maxcpus=", smp_setup},
#endif
#if CONFIG_X86_IO_APIC
    {"noapic", ioapic_setup},
    {"pirq=", ioapic_pirq_setup},
#endif
    {"ramdisk_start=", ramdisk_start_setup},
    {"load_ramdisk=", load_ramdisk},
    {"prompt_ramdisk=", prompt_ramdisk},
    {"ramdisk=", ramdisk_size},
    {"ramdisk_size=", ramdisk_size},
    {"noinitrd", no_initrd},
    {"video=", video_setup},
    {"panic=", panic_setup},
    {"console=", console_setup},
    {"no-scroll", no_scroll},
    {"kbd-reset", kbd_reset_setup},
    {"no-hlt", no_halt},
    {"no387", no_387},
    {"reboot=", reboot_setup},
    {"slab_poison", slab_poison_setup},
    {"ether=", eth_setup},
    {"max_scsi_luns=", scsi_luns_setup},
    {"scsi_logging=", scsi_logging_setup},
    {"floppy=", floppy_setup},
    {"raid=", raid_setup},
    {nullptr, nullptr},
};

struct dev_name_struct {
    const char* name;
    kdev_t num;
};

// First prefix match wins, so longer names that share a prefix come first
// where it matters ("ida/c0d1p" cannot match "ida/c0d10p...").
__initdata const dev_name_struct root_dev_names[] = {
    {"hda", 0x0300}, {"hdb", 0x0340}, {"hdc", 0x1600}, {"hdd", 0x1640},
    {"hde", 0x2100}, {"hdf", 0x2140}, {"hdg", 0x2200}, {"hdh", 0x2240},
    {"hdi", 0x3800}, {"hdj", 0x3840}, {"hdk", 0x3900}, {"hdl", 0x3940},
    {"sda", 0x0800}, {"sdb", 0x0810}, {"sdc", 0x0820}, {"sdd", 0x0830},
    {"sde", 0x0840}, {"sdf", 0x0850}, {"sdg", 0x0860}, {"sdh", 0x0870},
    {"sdi", 0x0880}, {"sdj", 0x0890}, {"sdk", 0x08a0}, {"sdl", 0x08b0},
    {"sdm", 0x08c0}, {"sdn", 0x08d0}, {"sdo", 0x08e0}, {"sdp", 0x08f0},
    {"ida/c0d0p", 0x4800}, {"ida/c0d1p", 0x4810}, {"ida/c0d2p", 0x4820},
    {"ida/c0d3p", 0x4830}, {"ida/c0d4p", 0x4840}, {"ida/c0d5p", 0x4850},
    {"ida/c0d6p", 0x4860}, {"ida/c0d7p", 0x4870}, {"ida/c0d8p", 0x4880},
    {"ida/c0d9p", 0x4890}, {"ida/c0d10p", 0x48a0}, {"ida/c0d11p", 0x48b0},
    {"ida/c0d12p", 0x48c0}, {"ida/c0d13p", 0x48d0}, {"ida/c0d14p", 0x48e0},
    {"ida/c0d15p", 0x48f0},
    {"fd", 0x0200}, {"md", 0x0900}, {"ram", 0x0100}, {"scd", 0x0b00},
    {nullptr, 0},
};
static_assert(ARRAY_SIZE(root_dev_names) == 49, "48 names and the end row");

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

char* execute_command;
const char* argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=vemox", nullptr};
int root_mountflags = 1;
kdev_t ROOT_DEV;
int real_root_dev;
int prof_shift;
unsigned int* prof_buffer;
unsigned long prof_len;

__init kdev_t name_to_kdev_t(const char* line)
{
    if (strncmp(line, "/dev/", 5) == 0) {
        line += 5;
        for (const dev_name_struct* dev = root_dev_names; dev->name; dev++) {
            size_t len = strlen(dev->name);
            if (strncmp(line, dev->name, len) == 0)
                return kdev_t(dev->num + simple_strtoul(line + len, nullptr, 10));
        }
    }
    // A plain number is hexadecimal, as in "root=0301".
    return kdev_t(simple_strtoul(line, nullptr, 16));
}

__init char* get_options(char* str, int* ints)
{
    char* cur = str;
    int i = 1;
    while (cur && (*cur == '-' || isdigit(*cur)) && i <= 10) {
        ints[i++] = int(simple_strtol(cur, nullptr, 0));
        cur = strchr(cur, ',');
        if (cur)
            cur++;
    }
    ints[0] = i - 1;
    return cur;
}

__init int checksetup(char* line)
{
    int ints[11];

    // Every IDE word goes whole to the IDE parser; "hd=" does not.
    if (starts_with(line, "ide") || (starts_with(line, "hd") && line[2] != '=')) {
        ide_setup(line);
        return 1;
    }
    for (const kernel_param* p = raw_params; p->str; p++) {
        if (starts_with(line, p->str)) {
            p->setup_func(line + strlen(p->str), nullptr);
            return 1;
        }
    }
    for (const kernel_param* p = cooked_params; p->str; p++) {
        if (starts_with(line, p->str)) {
            char* rest = get_options(line + strlen(p->str), ints);
            p->setup_func(rest, ints);
            return 1;
        }
    }
    return 0;
}

// Splits the line in place into words (a double-quoted part may hold blanks
// and keeps its quotes) and hands each to the option tables; what they do
// not take becomes an argument or an environment word of the first program.
// Once the arguments or the environment are full, the rest of the line is
// ignored, options included.
__init void parse_options(char* line)
{
    int args = 0;  // arguments after "init"
    int envs = 1;  // index of the last environment word in use
    char* next = line;

    if (!*line)
        return;
    while ((line = next) != nullptr) {
        char* quote = strchr(line, '"');
        next = strchr(line, ' ');
        while (next && quote && quote < next) {
            next = strchr(quote + 1, '"');
            if (next) {
                quote = strchr(next + 1, '"');
                next = strchr(next + 1, ' ');
            }
        }
        if (next)
            *next++ = 0;

        if (strcmp(line, "ro") == 0) {
            root_mountflags |= 1;
            continue;
        }
        if (strcmp(line, "rw") == 0) {
            root_mountflags &= ~1;
            continue;
        }
        if (strcmp(line, "debug") == 0) {
            console_loglevel = 10;
            continue;
        }
        if (starts_with(line, "init=")) {
            execute_command = line + 5;
            args = 0;
            continue;
        }
        if (checksetup(line))
            continue;
        if (strchr(line, '=')) {
            if (envs >= MAX_INIT_ENVS)
                break;
            envp_init[++envs] = line;
        } else {
            if (args >= MAX_INIT_ARGS)
                break;
            if (*line)  // runs of blanks give empty words: not arguments
                argv_init[++args] = line;
        }
    }
    argv_init[args + 1] = nullptr;
    envp_init[envs + 1] = nullptr;
}

// The option handlers of start-up itself. Each numeric one ignores a
// missing or negative number.

__init void profile_setup(char*, int* ints)
{
    prof_shift = ints[0] > 0 ? ints[1] : 2;
}

__init void root_dev_setup(char* line, int*)
{
    ROOT_DEV = name_to_kdev_t(line);
}

__init void ramdisk_start_setup(char*, int* ints)
{
    if (ints[0] > 0 && ints[1] >= 0)
        rd_image_start = ints[1];
}

__init void load_ramdisk(char*, int* ints)
{
    if (ints[0] > 0 && ints[1] >= 0)
        rd_doload = ints[1] & 3;
}

__init void prompt_ramdisk(char*, int* ints)
{
    if (ints[0] > 0 && ints[1] >= 0)
        rd_prompt = ints[1] & 1;
}

__init void ramdisk_size(char*, int* ints)
{
    if (ints[0] > 0 && ints[1] >= 0)
        rd_size = ints[1];
}

__init void no_initrd(char*, int*)
{
    mount_initrd = 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(get_options);
EXPORT_SYMBOL(ROOT_DEV);
}  // namespace
