// The /proc/ide tree: a directory per interface (chipset, channel, mate and
// its PCI configuration space, which root may write), a directory per drive
// (subdriver, IDENTIFY data, media, model and settings, the last two
// writable by root), the subdrivers' files, the list of subdrivers and a
// link per drive.
#include <vemox/ide.h>
#include <vemox/capability.h>
#include <vemox/ctype.h>
#include <uapi/errno.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/pci.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/io.h>
#include <asm/system.h>
#include <asm/hardirq.h>
#include <asm/uaccess.h>
#include <vemox/export.h>

namespace {

proc_entry* proc_ide_root;

constexpr int IDE_SETTING_NAME_MAX = 30;

// Hands back the part of a text of len bytes at text that starts at off.
int proc_ide_finish(char* text, char** start, off_t off, int count, int* eof, int len)
{
    if (off >= len) {
        *eof = 1;
        *start = text + len;
        return 0;
    }
    len -= int(off);
    if (len <= count)
        *eof = 1;
    else
        len = count;
    *start = text + off;
    return len;
}

ide_hwif* hwif_of(void* data) { return static_cast<ide_hwif*>(data); }
ide_drive* drive_of(void* data) { return static_cast<ide_drive*>(data); }

const char* chipset_name(int chipset)
{
    static const char* const names[] = {"(none)", "generic", "pci", "cmd640", "dtc2278", "ali14xx",
                                        "qd6580", "umc8672", "ht6560b", "pdc4030", "rz1000", "trm290",
                                        nullptr, "4drives"};
    if (chipset < 0 || chipset >= int(sizeof(names) / sizeof(names[0])) || !names[chipset])
        return "(unknown)";
    return names[chipset];
}

bool is_pci_hwif(const ide_hwif* hwif)
{
    return (hwif->pci_vendor || hwif->pci_device) && hwif->pci_devp && hwif->pci_devp->bus;
}

// 256 words as hexadecimal, eight to a line.
int dump_words(char* out, const u16* words)
{
    char* p = out;
    for (int i = 0; i < 256; i++)
        p += sprintf(p, "%04x%c", words[i], (i % 8) == 7 ? '\n' : ' ');
    return int(p - out);
}

// Reads a drive command's one data sector into the page (after the four
// argument bytes) and shows it from offset 516 on, or nothing on failure.
int read_sector_words(ide_drive* drive, char* page, char** start, off_t off, int count, int* eof, u8 cmd,
                      u8 feature)
{
    int len = 0;
    char* text = page + 4 + SECTOR_WORDS * 4;
    if (!ide_wait_cmd(drive, cmd, 0, feature, 1, reinterpret_cast<u8*>(page))) {
        u16 words[256];
        memcpy(words, page + 4, sizeof(words));
        len = dump_words(text, words);
    }
    return proc_ide_finish(text, start, off, count, eof, len);
}

// SMART data of a disk: switched on, then one sector of it read.
int read_smart(ide_drive* drive, char* page, char** start, off_t off, int count, int* eof, u8 feature)
{
    if (ide_wait_cmd(drive, WIN_SMART, 0, SMART_ENABLE, 0, nullptr))
        return proc_ide_finish(page, start, off, count, eof, 0);
    return read_sector_words(drive, page, start, off, count, eof, WIN_SMART, feature);
}

int skip_space(const char* s, int n)
{
    int i = 0;
    while (i < n && isspace(static_cast<unsigned char>(s[i])))
        i++;
    return i;
}

// The text of a write, for the administrator only (a page or more is
// refused), copied into a fresh page that the caller frees, ended with a NUL.
struct write_text {
    char* page;
    int n;     // bytes copied
    int lead;  // blanks before the first item
};
int copy_in(const char* buffer, unsigned long count, write_text* t)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (count >= PAGE_SIZE)
        return -EINVAL;
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    if (copy_from_user(page, buffer, count)) {
        free_page(reinterpret_cast<unsigned long>(page));
        return -EFAULT;
    }
    page[count] = 0;
    t->page = page;
    t->n = int(count);
    t->lead = skip_space(page, t->n);
    return 0;
}

// --- interface files --------------------------------------------------------

int proc_ide_read_channel(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    int len = sprintf(page, "%d\n", hwif_of(data)->channel);
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_read_mate(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_hwif* mate = hwif_of(data)->mate;
    int len = mate && mate->present ? sprintf(page, "%s\n", mate->name) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_read_imodel(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    int len = sprintf(page, "%s\n", chipset_name(hwif_of(data)->chipset));
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_read_config(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_hwif* hwif = hwif_of(data);
    char* p = page;
    if (!is_pci_hwif(hwif)) {
        p += sprintf(p, "(none)\n");
    } else {
        pci_dev* dev = hwif->pci_devp;
        p += sprintf(p, "pci bus %02x device %02x vid %04x did %04x channel %d\n", dev->bus->number, dev->devfn,
                     hwif->pci_vendor, hwif->pci_device, hwif->channel);
        for (int reg = 0; reg < 256; reg++) {
            char sep = (reg % 16) == 15 ? '\n' : ' ';
            u8 val = 0;
            int rc = pci_read_config_byte(dev, u8(reg), &val);
            if (rc) {
                printk("proc_ide_read_config: error %d reading bus %02x dev %02x reg 0x%02x\n", rc, dev->bus->number,
                       dev->devfn, reg);
                p += sprintf(p, "??%c", sep);
            } else {
                p += sprintf(p, "%02x%c", val, sep);
            }
        }
    }
    return proc_ide_finish(page, start, off, count, eof, int(p - page));
}

// One item of a config write.
struct config_item {
    bool pci;
    unsigned reg;
    u32 val;
    int digits;  // of the value: 2, 4 or 8
};

// Parses the item at s (no leading white space); the characters taken, or
// -1 with the reason in *why.
int parse_config_item(const ide_hwif* hwif, const char* s, int n, config_item* it, const char** why)
{
    int i = 0;
    if (s[i] != 'R' && s[i] != 'P') {
        *why = "expected 'R' or 'P'";
        return -1;
    }
    it->pci = s[i++] == 'P';
    if (it->pci && !is_pci_hwif(hwif)) {
        *why = "not a PCI device";
        return -1;
    }
    int d = 0;
    it->reg = 0;
    while (i < n && isxdigit(static_cast<unsigned char>(s[i])) && d < 5) {
        it->reg = it->reg * 16 + unsigned(isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (tolower(s[i]) - 'a' + 10));
        i++;
        d++;
    }
    if (d < 1 || d > 4 || (it->pci && it->reg > 0xFF)) {
        *why = "bad/missing register number";
        return -1;
    }
    if (i >= n || s[i] != ':') {
        *why = "missing ':'";
        return -1;
    }
    i++;
    it->val = 0;
    it->digits = 0;
    while (i < n && isxdigit(static_cast<unsigned char>(s[i])) && it->digits < 9) {
        it->val = it->val * 16 + u32(isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (tolower(s[i]) - 'a' + 10));
        i++;
        it->digits++;
    }
    if (it->digits != 2 && it->digits != 4 && it->digits != 8) {
        *why = "bad data, 2/4/8 digits required";
        return -1;
    }
    if (i < n && !isspace(static_cast<unsigned char>(s[i]))) {
        *why = "expected whitespace after data";
        return -1;
    }
    if (it->pci && ((it->digits == 4 && (it->reg & 1)) || (it->digits == 8 && (it->reg & 3)))) {
        *why = "misaligned access";
        return -1;
    }
    return i;
}

void config_parse_error(const char* why, const char* item)
{
    char shown[16];
    int k = 0;
    for (; k < 15 && item[k] && item[k] != '\n'; k++)
        shown[k] = iscntrl(static_cast<unsigned char>(item[k])) ? '?' : item[k];
    shown[k] = 0;
    printk("parse error\n");
    printk("proc_ide: error: %s: '%s'\n", why, shown);
}

bool group_idle(const ide_hwif* h) { return !h || !h->group || !h->group->busy; }

// Waits until the interface's group and its mate's are idle; returns with
// interrupts off on every processor (flags to restore), or false after 300
// ticks with them as they were.
bool wait_channels_idle(ide_hwif* hwif, unsigned long* flags)
{
    unsigned long timeout = jiffies + 300;
    *flags = __global_save_flags();
    for (;;) {
        __global_cli();
        if (group_idle(hwif) && group_idle(hwif->mate))
            return true;
        __global_sti();
        if (long(jiffies - timeout) > 0) {
            __global_restore_flags(*flags);
            return false;
        }
        if (!in_interrupt())
            schedule();
    }
}

int apply_config_item(ide_hwif* hwif, const config_item& it)
{
    if (!it.pci) {
        u16 port = u16(it.reg);
        if (it.digits == 2)
            outb(u8(it.val), port);
        else if (it.digits == 4)
            outw(u16(it.val), port);
        else
            outl(it.val, port);
        return 0;
    }
    pci_dev* dev = hwif->pci_devp;
    int rc;
    const char* what;
    if (it.digits == 2) {
        what = "byte";
        rc = pci_write_config_byte(dev, u8(it.reg), u8(it.val));
    } else if (it.digits == 4) {
        what = "word";
        rc = pci_write_config_word(dev, u8(it.reg), u16(it.val));
    } else {
        what = "dword";
        rc = pci_write_config_dword(dev, u8(it.reg), it.val);
    }
    if (rc) {
        printk("proc_ide_write_config: error writing %s at bus %02x dev %02x reg 0x%x value 0x%x\n", what,
               dev->bus->number, dev->devfn, it.reg, it.val);
        printk("proc_ide_write_config: error %d\n", rc);
        return -EIO;
    }
    return 0;
}

int proc_ide_write_config(file*, const char* buffer, unsigned long count, void* data)
{
    ide_hwif* hwif = hwif_of(data);
    write_text t;
    if (int err = copy_in(buffer, count, &t))
        return err;
    char* text = t.page;
    int result = t.n - t.lead;
    // First pass checks everything; the second writes.
    for (int pass = 0; pass < 2 && result >= 0; pass++) {
        unsigned long flags = 0;
        if (pass == 1 && !wait_channels_idle(hwif, &flags)) {
            printk("/proc/ide/%s/config: channel(s) busy, cannot write\n", hwif->name);
            result = -EBUSY;
            break;
        }
        for (int i = t.lead; i < t.n;) {
            config_item it;
            const char* why = nullptr;
            int used = parse_config_item(hwif, text + i, t.n - i, &it, &why);
            if (used < 0) {
                config_parse_error(why, text + i);
                result = -EINVAL;
                break;
            }
            if (pass == 1 && apply_config_item(hwif, it)) {
                result = -EIO;
                break;
            }
            i += used;
            i += skip_space(text + i, t.n - i);
        }
        if (pass == 1)
            __global_restore_flags(flags);
    }
    free_page(reinterpret_cast<unsigned long>(text));
    return result;
}

// --- drive files --------------------------------------------------------------

int proc_ide_read_driver(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_driver* driver = drive_of(data)->driver;
    int len = driver ? sprintf(page, "%s version %s\n", driver->name, driver->version) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_write_driver(file*, const char* buffer, unsigned long count, void* data)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    char name[10];
    unsigned long n = count < 9 ? count : 9;
    if (copy_from_user(name, buffer, n))
        return -EFAULT;
    name[n] = 0;
    if (ide_replace_subdriver(drive_of(data), name))
        return -EINVAL;
    return int(count);
}

int proc_ide_read_identify(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    return read_sector_words(drive, page, start, off, count, eof,
                             drive->media == ide_disk ? WIN_IDENTIFY : WIN_PIDENTIFY, 0);
}

int proc_ide_read_media(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    const char* media;
    switch (drive_of(data)->media) {
    case ide_disk: media = "disk\n"; break;
    case ide_cdrom: media = "cdrom\n"; break;
    case ide_tape: media = "tape\n"; break;
    case ide_floppy: media = "floppy\n"; break;
    default: media = "UNKNOWN\n"; break;
    }
    int len = sprintf(page, "%s", media);
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_read_dmodel(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    hd_driveid* id = drive_of(data)->id;
    int len = id && id->model[0] ? sprintf(page, "%.40s\n", reinterpret_cast<const char*>(id->model))
                                 : sprintf(page, "(none)");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_read_settings(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    char* p = page;
    p += sprintf(p, "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n");
    p += sprintf(p, "----\t\t\t-----\t\t---\t\t---\t\t----\n");
    for (ide_setting* s = drive->settings; s && p < page + PAGE_SIZE - 128; s = s->next) {
        p += sprintf(p, "%-24s", s->name);
        if (s->rw & SETTING_READ)
            p += sprintf(p, "%-16d", ide_read_setting(drive, s) * s->mul_factor / s->div_factor);
        else
            p += sprintf(p, "%-16s", "write-only");
        p += sprintf(p, "%-16d%-16d", (s->min * s->mul_factor + s->div_factor - 1) / s->div_factor,
                     s->max * s->mul_factor / s->div_factor);
        if (s->rw & SETTING_READ)
            *p++ = 'r';
        if (s->rw & SETTING_WRITE)
            *p++ = 'w';
        *p++ = '\n';
    }
    return proc_ide_finish(page, start, off, count, eof, int(p - page));
}

// Walks "name:value" items; with apply false only checks them. -1 on a
// parse error; when applying, every item is written and the first refusal
// is the result, so that a value left unchanged is not reported as taken.
int settings_items(ide_drive* drive, const char* s, int n, bool apply)
{
    int result = 0;
    int i = 0;
    while (i < n) {
        i += skip_space(s + i, n - i);
        if (i >= n)
            break;
        const char* colon = static_cast<const char*>(memchr(s + i, ':', size_t(n - i)));
        if (!colon)
            return -1;
        char name[IDE_SETTING_NAME_MAX + 1];
        int len = int(colon - (s + i));
        if (len > IDE_SETTING_NAME_MAX)
            len = IDE_SETTING_NAME_MAX;
        memcpy(name, s + i, size_t(len));
        name[len] = 0;
        i = int(colon - s) + 1;
        int val = 0;
        while (i < n && isdigit(static_cast<unsigned char>(s[i])))
            val = val * 10 + (s[i++] - '0');
        if (i < n && !isspace(static_cast<unsigned char>(s[i])))
            return -1;
        ide_setting* setting = ide_find_setting_by_name(drive, name);
        if (!setting)
            return -1;
        if (apply) {
            int err = ide_write_setting(drive, setting, val * setting->div_factor / setting->mul_factor);
            if (err && !result)
                result = err;
        }
    }
    return result;
}

int proc_ide_write_settings(file*, const char* buffer, unsigned long count, void* data)
{
    ide_drive* drive = drive_of(data);
    write_text t;
    if (int err = copy_in(buffer, count, &t))
        return err;
    const char* items = t.page + t.lead;
    int result = t.n - t.lead;
    if (settings_items(drive, items, result, false)) {
        printk("proc_ide_write_settings(): parse error\n");
        result = -EINVAL;
    } else if (int err = settings_items(drive, items, result, true)) {
        result = err;
    }
    free_page(reinterpret_cast<unsigned long>(t.page));
    return result;
}

int proc_ide_readlink(proc_entry* de, char* page)
{
    ide_drive* drive = drive_of(de->data);
    return sprintf(page, "ide%d/%s", (drive->name[2] - 'a') / 2, drive->name);
}

int proc_ide_read_drivers(char* page, char** start, off_t off, int count, int* eof, void*)
{
    char* p = page;
    for (ide_module* m = ide_modules; m && p < page + PAGE_SIZE - 128; m = m->next) {
        if (m->type == IDE_DRIVER_MODULE && m->driver)
            p += sprintf(p, "%s version %s\n", m->driver->name, m->driver->version);
    }
    return proc_ide_finish(page, start, off, count, eof, int(p - page));
}

const ide_proc_entry hwif_entries[] = {
    {"channel", S_IFREG | 0444, proc_ide_read_channel, nullptr},
    {"config", S_IFREG | 0644, proc_ide_read_config, proc_ide_write_config},
    {"mate", S_IFREG | 0444, proc_ide_read_mate, nullptr},
    {"model", S_IFREG | 0444, proc_ide_read_imodel, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

const ide_proc_entry generic_drive_entries[] = {
    {"driver", S_IFREG | 0444, proc_ide_read_driver, proc_ide_write_driver},
    {"identify", S_IFREG | 0400, proc_ide_read_identify, nullptr},
    {"media", S_IFREG | 0444, proc_ide_read_media, nullptr},
    {"model", S_IFREG | 0444, proc_ide_read_dmodel, nullptr},
    {"settings", S_IFREG | 0600, proc_ide_read_settings, proc_ide_write_settings},
    {nullptr, 0, nullptr, nullptr},
};

void create_proc_ide_drives(ide_hwif* hwif, proc_entry* parent, proc_entry* root)
{
    for (int d = 0; d < MAX_DRIVES; d++) {
        ide_drive* drive = &hwif->drives[d];
        if (!drive->present)
            continue;
        drive->proc = create_proc_entry(drive->name, S_IFDIR, parent);
        if (drive->proc)
            ide_add_proc_entries(drive->proc, generic_drive_entries, drive);
        proc_entry* link = create_proc_entry(drive->name, S_IFLNK | 0777, root);
        if (!link)
            return;
        link->data = drive;
        link->readlink_proc = proc_ide_readlink;
        link->nlink = 1;
    }
}

void create_proc_ide_interfaces(proc_entry* root)
{
    for (int h = 0; h < MAX_HWIFS; h++) {
        ide_hwif* hwif = &ide_hwifs[h];
        if (!hwif->present)
            continue;
        proc_entry* dir = create_proc_entry(hwif->name, S_IFDIR, root);
        if (!dir)
            return;
        ide_add_proc_entries(dir, hwif_entries, hwif);
        create_proc_ide_drives(hwif, dir, root);
    }
}

}  // namespace

extern "C" {

int proc_ide_read_capacity(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    int len = drive->driver ? sprintf(page, "%li\n", long(drive->driver->capacity(drive))) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_ide_read_geometry(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    char* p = page;
    p += sprintf(p, "physical     %d/%d/%d\n", drive->cyl, drive->head, drive->sect);
    p += sprintf(p, "logical      %d/%d/%d\n", drive->bios_cyl, drive->bios_head, drive->bios_sect);
    return proc_ide_finish(page, start, off, count, eof, int(p - page));
}

int proc_idedisk_read_cache(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    ide_drive* drive = drive_of(data);
    int len = drive->id ? sprintf(page, "%i\n", drive->id->buf_size / 2) : sprintf(page, "(none)\n");
    return proc_ide_finish(page, start, off, count, eof, len);
}

int proc_idedisk_read_smart_values(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    return read_smart(drive_of(data), page, start, off, count, eof, SMART_READ_VALUES);
}

int proc_idedisk_read_smart_thresholds(char* page, char** start, off_t off, int count, int* eof, void* data)
{
    return read_smart(drive_of(data), page, start, off, count, eof, SMART_READ_THRESHOLDS);
}

const ide_proc_entry generic_subdriver_entries[] = {
    {"capacity", S_IFREG | 0444, proc_ide_read_capacity, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

const ide_proc_entry idedisk_proc[] = {
    {"cache", S_IFREG | 0444, proc_idedisk_read_cache, nullptr},
    {"geometry", S_IFREG | 0444, proc_ide_read_geometry, nullptr},
    {"smart_values", S_IFREG | 0400, proc_idedisk_read_smart_values, nullptr},
    {"smart_thresholds", S_IFREG | 0400, proc_idedisk_read_smart_thresholds, nullptr},
    {nullptr, 0, nullptr, nullptr},
};

void ide_add_proc_entries(proc_entry* dir, const ide_proc_entry* p, void* data)
{
    if (!dir || !p)
        return;
    for (; p->name; p++) {
        proc_entry* ent = create_proc_entry(p->name, p->mode, dir);
        if (!ent)
            return;
        ent->nlink = 1;
        ent->data = data;
        ent->read_proc = p->read_proc;
        ent->write_proc = p->write_proc;
    }
}

void ide_remove_proc_entries(proc_entry* dir, const ide_proc_entry* p)
{
    if (!dir || !p)
        return;
    for (; p->name; p++)
        remove_proc_entry(p->name, dir);
}

void proc_ide_create()
{
    proc_ide_root = create_proc_entry("ide", S_IFDIR, nullptr);
    if (!proc_ide_root)
        return;
    create_proc_ide_interfaces(proc_ide_root);
    if (proc_entry* ent = create_proc_entry("drivers", 0, proc_ide_root))
        ent->read_proc = proc_ide_read_drivers;
}

void proc_ide_destroy()
{
    remove_proc_entry("ide/drivers", nullptr);
    remove_proc_entry("ide", nullptr);
    proc_ide_root = nullptr;
}

}  // extern "C"

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(ide_add_proc_entries);
EXPORT_SYMBOL(ide_remove_proc_entries);
EXPORT_SYMBOL(proc_ide_read_geometry);
}  // namespace
