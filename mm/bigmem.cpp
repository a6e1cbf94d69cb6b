// The kmap slots and the helpers that move page contents between low and
// big memory. Only the large-memory build maps anything here; the others
// reach every page through the direct map.
#include <vemox/bigmem.h>
#include <vemox/init.h>
#include <vemox/kernel.h>
#include <vemox/pagemap.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <asm/pgtable.h>

extern "C" {
unsigned long* kmap_pte;
unsigned long kmap_prot;
}

namespace {

// present, writable, accessed, dirty; never reachable from user mode
constexpr unsigned long KMAP_PROT = 0x63;

inline void invalidate_one(unsigned long vaddr)
{
    asm volatile("invlpg (%0)" : : "r"(vaddr) : "memory");
}

}  // namespace

__init void kmap_init()
{
    if constexpr (!config::bigmem)
        return;
    pgd_t* pgd = pgd_offset_k(KMAP_TOP);
    kmap_pte = reinterpret_cast<unsigned long*>(pgd_page(*pgd)) + KMAP_PTE_INDEX;
    kmap_prot = KMAP_PROT;
}

unsigned long kmap_map(unsigned long addr, kmap_slot s)
{
    unsigned cpu = unsigned(smp_processor_id());
    unsigned long* entry = reinterpret_cast<unsigned long*>(reinterpret_cast<char*>(kmap_pte) -
                                                            kmap_pte_distance(cpu, s));
    unsigned long vaddr = kmap_slot_vaddr(cpu, s);
    *entry = (__pa(addr) & PAGE_MASK) | kmap_prot;
    invalidate_one(vaddr);
    return vaddr + (addr & ~PAGE_MASK);
}

void clear_bigpage(unsigned long addr)
{
    memset(kmap_ptr<void>(addr, kmap_slot::write), 0, PAGE_SIZE);
}

void copy_bigpage(unsigned long to, unsigned long from)
{
    void* dst = kmap_ptr<void>(to, kmap_slot::write);
    memcpy(dst, kmap_ptr<void>(from, kmap_slot::read), PAGE_SIZE);
}

page* prepare_bigmem_swapout(page* p)
{
    if (!PageBIGMEM(p))
        return p;
    // The low copy is only in flight until its write ends, but it comes
    // out of memory that reclaim itself needs for that write (buffer heads,
    // the swap cache). Taken from the reserve, copies would eat all of low
    // memory while every big page they free goes straight back to users,
    // and the writes that would give the copies back could not start: the
    // big page stays until low memory is above its minimum again.
    if (nr_free_pages - nr_free_bigpages <= freepages.min)
        return nullptr;
    unsigned long low = __get_free_page(GFP_ATOMIC);
    if (!low)
        return nullptr;
    copy_bigpage(low, page_address(p));
    __free_pages(p, 0);
    return mem_map + MAP_NR(low);
}

page* replace_with_bigmem(page* p)
{
    if (!config::bigmem || PageBIGMEM(p) || !nr_free_bigpages)
        return p;
    unsigned long big = __get_free_page(GFP_BIGATOMIC);
    if (!big)
        return p;
    page* np = mem_map + MAP_NR(big);
    if (!PageBIGMEM(np)) {
        free_page(big);
        return p;
    }
    copy_bigpage(big, page_address(p));
    np->offset = p->offset;
    __free_pages(p, 0);
    return np;
}

unsigned long prepare_bigmem_shm_swapin(unsigned long addr)
{
    if (!PageBIGMEM(mem_map + MAP_NR(addr)))
        return addr;
    free_page(addr);
    return __get_free_page(GFP_ATOMIC);
}
