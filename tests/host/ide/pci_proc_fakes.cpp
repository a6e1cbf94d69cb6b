// The PCI configuration space, the /proc registration calls, page blocks
// and the scheduler as the IDE chipset, DMA and /proc code use them, over
// plain host memory the tests fill and inspect.
#include "pci_proc_fakes.h"
#include <cstdlib>
#include <cstring>
#include <vector>
#include <vemox/ide.h>
#include <vemox/mm.h>
#include <vemox/pci.h>
#include <vemox/proc_fs.h>
#include <vemox/sched.h>

namespace idefake {
std::map<const pci_dev*, pci_space> pci_cfg;
std::set<std::pair<const pci_dev*, int>> pci_read_fails;
std::set<std::pair<const pci_dev*, int>> pci_write_fails;
std::map<std::pair<const pci_dev*, int>, u8> pci_write_masks;
int pci_bios = 1;
void (*on_schedule)();
int pages_allocated;

namespace {
std::vector<proc_entry*> entries;
proc_entry root;
}

std::string proc_path(const proc_entry* e)
{
    std::string p;
    for (; e && e != &root; e = e->parent)
        p = std::string(e->name) + (p.empty() ? "" : "/" + p);
    return p;
}

proc_entry* proc_find(const std::string& path)
{
    for (proc_entry* e : entries) {
        if (!e->deleted && proc_path(e) == path)
            return e;
    }
    return nullptr;
}

void proc_reset()
{
    for (proc_entry* e : entries)
        std::free(e);
    entries.clear();
    root.subdir = nullptr;
}

void pci_reset()
{
    pci_cfg.clear();
    pci_read_fails.clear();
    pci_write_fails.clear();
    pci_write_masks.clear();
    pci_bios = 1;
}

}  // namespace idefake

using namespace idefake;

pci_dev* pci_devices;

int pcibios_present() { return pci_bios; }

namespace {
int cfg_read(pci_dev* dev, u8 where, unsigned size, u32* val)
{
    for (unsigned i = 0; i < size; i++) {
        if (pci_read_fails.count({dev, where + i}))
            return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v |= u32(pci_cfg[dev].cfg[u8(where + i)]) << (8 * i);
    *val = v;
    return 0;
}
int cfg_write(pci_dev* dev, u8 where, unsigned size, u32 val)
{
    for (unsigned i = 0; i < size; i++) {
        if (pci_write_fails.count({dev, where + i}))
            return PCIBIOS_DEVICE_NOT_FOUND;
    }
    for (unsigned i = 0; i < size; i++) {
        u8 b = u8(val >> (8 * i));
        auto m = pci_write_masks.find({dev, where + i});
        u8& cell = pci_cfg[dev].cfg[u8(where + i)];
        u8 mask = m == pci_write_masks.end() ? 0xFF : m->second;
        cell = u8((cell & ~mask) | (b & mask));
    }
    return 0;
}
}  // namespace

int pci_read_config_byte(pci_dev* dev, u8 where, u8* val)
{
    u32 v;
    int rc = cfg_read(dev, where, 1, &v);
    if (!rc)
        *val = u8(v);
    return rc;
}
int pci_read_config_word(pci_dev* dev, u8 where, u16* val)
{
    u32 v;
    int rc = cfg_read(dev, where, 2, &v);
    if (!rc)
        *val = u16(v);
    return rc;
}
int pci_read_config_dword(pci_dev* dev, u8 where, u32* val) { return cfg_read(dev, where, 4, val); }
int pci_write_config_byte(pci_dev* dev, u8 where, u8 val) { return cfg_write(dev, where, 1, val); }
int pci_write_config_word(pci_dev* dev, u8 where, u16 val) { return cfg_write(dev, where, 2, val); }
int pci_write_config_dword(pci_dev* dev, u8 where, u32 val) { return cfg_write(dev, where, 4, val); }

proc_entry* create_proc_entry(const char* name, mode_t mode, proc_entry* parent)
{
    if (!parent) {
        parent = &root;
        const char* slash = std::strrchr(name, '/');
        if (slash) {
            parent = proc_find(std::string(name, size_t(slash - name)));
            if (!parent)
                return nullptr;
            name = slash + 1;
        }
    }
    size_t len = std::strlen(name);
    proc_entry* e = static_cast<proc_entry*>(std::calloc(1, sizeof(proc_entry) + len + 1));
    char* copy = reinterpret_cast<char*>(e + 1);
    std::memcpy(copy, name, len + 1);
    e->name = copy;
    e->namelen = static_cast<unsigned short>(len);
    e->mode = mode;
    e->parent = parent;
    e->next = parent->subdir;
    parent->subdir = e;
    entries.push_back(e);
    return e;
}

void remove_proc_entry(const char* name, proc_entry* parent)
{
    std::string path = parent && parent != &root ? proc_path(parent) + "/" + name : name;
    if (proc_entry* e = proc_find(path))
        e->deleted = 1;
}

unsigned long __get_free_pages(unsigned, unsigned long order)
{
    pages_allocated++;
    return reinterpret_cast<unsigned long>(std::aligned_alloc(4096, 4096ul << order));
}
void free_pages(unsigned long addr, unsigned long)
{
    pages_allocated--;
    std::free(reinterpret_cast<void*>(addr));
}

void schedule()
{
    if (on_schedule)
        on_schedule();
}
