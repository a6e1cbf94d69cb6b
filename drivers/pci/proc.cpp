// The PCI files of /proc: /proc/bus/pci/devices (one line per device), the
// configuration space of each device as /proc/bus/pci/BB/SS.F, and the
// older text description /proc/pci.
#include "pci_internal.h"
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/mode.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int PROC_BUS_PCI_DEVICES = 351;

pci_dev* dev_of(file* f)
{
    proc_entry* dp = static_cast<proc_entry*>(f->f_dentry->d_inode->u.generic_ip);
    return static_cast<pci_dev*>(dp->data);
}

s64 proc_bus_pci_lseek(file* f, s64 off, int whence)
{
    s64 n;
    switch (whence) {
    case 0: n = off; break;
    case 1: n = f->f_pos + off; break;
    case 2: n = 256 + off; break;
    default: return -EINVAL;
    }
    if (n < 0 || n > 256)
        return -EINVAL;
    return f->f_pos = n;
}

// Moves bytes between the device and the user with the widest aligned
// accesses: a byte to reach an even offset, a word to reach a multiple of 4,
// dwords, then a word and a byte for the tail.
template <typename Step>
void widest_accesses(unsigned pos, unsigned cnt, Step step)
{
    if ((pos & 1) && cnt) {
        step(pos, 1u);
        pos++;
        cnt--;
    }
    if ((pos & 3) && cnt > 2) {
        step(pos, 2u);
        pos += 2;
        cnt -= 2;
    }
    while (cnt >= 4) {
        step(pos, 4u);
        pos += 4;
        cnt -= 4;
    }
    if (cnt >= 2) {
        step(pos, 2u);
        pos += 2;
        cnt -= 2;
    }
    if (cnt) {
        step(pos, 1u);
    }
}

ssize_t proc_bus_pci_read(file* f, char* buf, size_t nbytes, s64* ppos)
{
    pci_dev* dev = dev_of(f);
    unsigned size = 64;
    if (capable(CAP_SYS_ADMIN))
        size = 256;
    else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
        size = 128;
    if (*ppos >= size)
        return 0;
    unsigned pos = unsigned(*ppos);
    unsigned cnt = unsigned(nbytes);
    if (pos + cnt > size)
        cnt = size - pos;
    if (!access_ok_write(buf, cnt))
        return -EINVAL;
    char* out = buf;
    int bad = 0;
    widest_accesses(pos, cnt, [&](unsigned where, unsigned width) {
        if (width == 1) {
            u8 v = 0;
            pci_read_config_byte(dev, u8(where), &v);
            bad |= put_user(v, reinterpret_cast<u8*>(out));
        } else if (width == 2) {
            u16 v = 0;
            pci_read_config_word(dev, u8(where), &v);
            bad |= put_user(v, reinterpret_cast<u16*>(out));
        } else {
            u32 v = 0;
            pci_read_config_dword(dev, u8(where), &v);
            bad |= put_user(v, reinterpret_cast<u32*>(out));
        }
        out += width;
    });
    if (bad)
        return -EFAULT;
    *ppos = pos + cnt;
    return cnt;
}

ssize_t proc_bus_pci_write(file* f, const char* buf, size_t nbytes, s64* ppos)
{
    pci_dev* dev = dev_of(f);
    if (*ppos > 255)
        return 0;
    unsigned pos = unsigned(*ppos);
    unsigned cnt = unsigned(nbytes);
    if (pos + cnt > 256)
        cnt = 256 - pos;
    if (!range_ok(reinterpret_cast<unsigned long>(buf), cnt, current_addr_limit()))
        return -EINVAL;
    const char* in = buf;
    int bad = 0;
    widest_accesses(pos, cnt, [&](unsigned where, unsigned width) {
        if (width == 1) {
            u8 v;
            bad |= get_user(v, reinterpret_cast<const u8*>(in));
            if (!bad)
                pci_write_config_byte(dev, u8(where), v);
        } else if (width == 2) {
            u16 v;
            bad |= get_user(v, reinterpret_cast<const u16*>(in));
            if (!bad)
                pci_write_config_word(dev, u8(where), v);
        } else {
            u32 v;
            bad |= get_user(v, reinterpret_cast<const u32*>(in));
            if (!bad)
                pci_write_config_dword(dev, u8(where), v);
        }
        in += width;
    });
    if (bad)
        return -EFAULT;
    *ppos = pos + cnt;
    return cnt;
}

file_operations proc_bus_pci_operations = {proc_bus_pci_lseek, proc_bus_pci_read, proc_bus_pci_write};
inode_operations proc_bus_pci_inode_operations = {&proc_bus_pci_operations};

proc_entry* proc_bus_pci_dir;

proc_entry proc_pci_devices = {PROC_BUS_PCI_DEVICES, 7, "devices", S_IFREG | 0444, 1, 0, 0, 0, nullptr,
                               get_pci_dev_info};

proc_entry proc_pci = {PROC_PCI, 3, "pci", S_IFREG | 0444, 1, 0, 0, 0, &proc_array_inode_operations};

// One block of /proc/pci; -1 when it does not fit in size bytes.
int sprint_dev_config(pci_dev* dev, char* buf, int size)
{
    int len = 0;
    auto fits = [&](int need) { return len + need <= size; };
    if (!fits(80))
        return -1;
    u32 class_rev;
    u16 status;
    u8 bist, latency, min_gnt, max_lat;
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_rev);
    pci_read_config_word(dev, PCI_STATUS, &status);
    pci_read_config_byte(dev, PCI_BIST, &bist);
    pci_read_config_byte(dev, PCI_LATENCY_TIMER, &latency);
    pci_read_config_byte(dev, PCI_MIN_GNT, &min_gnt);
    pci_read_config_byte(dev, PCI_MAX_LAT, &max_lat);

    len += sprintf(buf + len, "  Bus %2d, device %3d, function %2d:\n", dev->bus->number, PCI_SLOT(dev->devfn),
                   PCI_FUNC(dev->devfn));
    const char* cls = pci_strclass(class_rev >> 8);
    const char* vendor = pci_strvendor(dev->vendor);
    const char* name = pci_strdev(dev->vendor, dev->device);
    if (!fits(int(strlen(cls) + strlen(vendor) + strlen(name)) + 30))
        return -1;
    len += sprintf(buf + len, "    %s: %s %s (rev %d).\n      ", cls, vendor, name, int(class_rev & 0xff));
    if (!pci_lookup_dev(dev->vendor, dev->device)) {
        if (!fits(40))
            return -1;
        len += sprintf(buf + len, "Vendor id=%x. Device id=%x.\n      ", dev->vendor, dev->device);
    }
    static const char* const devsel[] = {"Fast devsel.  ", "Medium devsel.  ", "Slow devsel.  ", "Confused devsel."};
    const char* ds = devsel[(status >> 9) & 3];
    if (!fits(int(strlen(ds))))
        return -1;
    len += sprintf(buf + len, "%s", ds);
    if (status & 0x80) {
        if (!fits(28))
            return -1;
        len += sprintf(buf + len, "Fast back-to-back capable.  ");
    }
    if (bist & 0x80) {
        if (!fits(15))
            return -1;
        len += sprintf(buf + len, "BIST capable.  ");
    }
    if (dev->irq) {
        if (!fits(14))
            return -1;
        len += sprintf(buf + len, "IRQ %d.  ", dev->irq);
    }
    if (dev->master) {
        if (!fits(60))
            return -1;
        len += sprintf(buf + len, "Master Capable.  ");
        if (latency)
            len += sprintf(buf + len, "Latency=%d.  ", latency);
        else
            len += sprintf(buf + len, "No bursts.  ");
        if (min_gnt)
            len += sprintf(buf + len, "Min Gnt=%d.", min_gnt);
        if (max_lat)
            len += sprintf(buf + len, "Max Lat=%d.", max_lat);
    }
    for (int reg = 0; reg < 6; reg++) {
        u32 base = dev->base_address[reg];
        if (!base)
            continue;
        if (!fits(40))
            return -1;
        if (base & 1) {
            len += sprintf(buf + len, "\n      I/O at 0x%lx [0x%lx].", (unsigned long)(base & ~3u),
                           (unsigned long)base);
        } else {
            static const char* const types[] = {"32 bit", "20 bit", "64 bit", "unknown"};
            if (!fits(40 + 12))
                return -1;
            len += sprintf(buf + len, "\n      %srefetchable %s memory at 0x%lx [0x%lx].", (base & 8) ? "P" : "Non-p",
                           types[(base >> 1) & 3], (unsigned long)(base & ~15u), (unsigned long)base);
        }
    }
    if (!fits(1))
        return -1;
    len += sprintf(buf + len, "\n");
    return len;
}

}  // namespace

int get_pci_dev_info(char* buf, char** start, off_t pos, int count, int)
{
    off_t at = 0;
    int len = 0;
    for (pci_dev* dev = pci_devices; dev && (!*start || buf + len - *start < count); dev = dev->next) {
        int n = sprintf(buf + len, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device,
                        dev->irq);
        for (int i = 0; i < 6; i++)
            n += sprintf(buf + len + n, "\t%08lx", (unsigned long)dev->base_address[i]);
        n += sprintf(buf + len + n, "\t%08lx", (unsigned long)dev->rom_address);
        buf[len + n++] = '\n';
        at += n;
        if (at <= pos) {
            continue;  // ends before the offset: overwritten by the next line
        }
        if (!*start)
            *start = buf + len + n - (at - pos);
        len += n;
    }
    if (!*start)
        return 0;
    int have = int(buf + len - *start);
    return have > count ? count : have;
}

int get_pci_list(char* buf)
{
    static bool complained;
    if (!complained) {
        complained = true;
        printk(KERN_INFO "%s uses obsolete /proc/pci interface\n", current->comm);
    }
    static const char warning[] = "\nwarning: page-size limit reached!\n";
    const int size = int(PAGE_SIZE) - int(sizeof(warning) - 1);
    int len = sprintf(buf, "PCI devices found:\n");
    for (pci_dev* dev = pci_devices; dev; dev = dev->next) {
        int n = sprint_dev_config(dev, buf + len, size - len);
        if (n < 0) {
            len += sprintf(buf + len, "%s", warning);
            break;
        }
        len += n;
    }
    return len;
}

int pci_proc_attach_device(pci_dev* dev)
{
    pci_bus* bus = dev->bus;
    if (!bus->procdir) {
        char name[16];
        sprintf(name, "%02x", bus->number);
        bus->procdir = create_proc_entry(name, S_IFDIR, proc_bus_pci_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }
    char name[16];
    sprintf(name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
    proc_entry* e = create_proc_entry(name, S_IFREG | 0644, bus->procdir);
    if (!e)
        return -ENOMEM;
    e->ops = &proc_bus_pci_inode_operations;
    e->data = dev;
    e->size = 256;
    dev->procent = e;
    return 0;
}

int pci_proc_detach_device(pci_dev* dev)
{
    proc_entry* e = dev->procent;
    if (e) {
        if (e->count)
            return -EBUSY;
        remove_proc_entry(e->name, dev->bus->procdir);
        dev->procent = nullptr;
    }
    return 0;
}

namespace {

void proc_bus_pci_add(pci_bus* bus)
{
    for (; bus; bus = bus->next) {
        for (pci_dev* dev = bus->devices; dev; dev = dev->sibling)
            pci_proc_attach_device(dev);
        if (bus->children)
            proc_bus_pci_add(bus->children);
    }
}

}  // namespace

__init void pci_proc_init()
{
    proc_bus_pci_dir = create_proc_entry("pci", S_IFDIR, proc_bus);
    if (!proc_bus_pci_dir)
        return;
    proc_register(proc_bus_pci_dir, &proc_pci_devices);
    proc_bus_pci_add(&pci_root);
    proc_register(&proc_root, &proc_pci);
}
