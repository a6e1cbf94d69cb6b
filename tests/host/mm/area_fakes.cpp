// Host fakes of what the area code calls outside itself (see area_fakes.h).
#include <cstdlib>

#include "area_fakes.h"

#include <vemox/slab.h>
#include <asm/pgtable.h>

extern "C" {
pgd_t swapper_pg_dir[PTRS_PER_PGD];
int nr_free_pages;
unsigned long num_physpages;
}
kmem_cache* kmem_cache_create(const char*, size_t, size_t, unsigned long, kmem_ctor_t, kmem_ctor_t)
{
    return reinterpret_cast<kmem_cache*>(1);
}
namespace area_fakes {
int records_left = -1;
}
void* kmem_cache_alloc(kmem_cache* c, int)
{
    if (area_fakes::records_left == 0)
        return nullptr;
    if (area_fakes::records_left > 0)
        area_fakes::records_left--;
    return calloc(1, c == mm_cachep ? sizeof(mm_struct) : sizeof(vm_area_struct));
}
void kmem_cache_free(kmem_cache*, void* p) { free(p); }
void lock_kernel() {}
void unlock_kernel() {}
extern "C" void __down(semaphore*) {}
extern "C" void __up(semaphore*) {}

namespace area_fakes {
std::vector<range> zapped;
std::vector<range> cleared_tables;
std::vector<range> made_present;
std::vector<size_t> zaps_at_clear;
std::vector<protected_range> protections;
std::vector<move> moves;
bool fail_moves;

void reset()
{
    zapped.clear();
    cleared_tables.clear();
    made_present.clear();
    zaps_at_clear.clear();
    protections.clear();
    moves.clear();
    fail_moves = false;
    records_left = -1;
}
}  // namespace area_fakes

using namespace area_fakes;

void zap_page_range(mm_struct*, unsigned long a, unsigned long len) { zapped.push_back({a, len}); }
void clear_page_tables(mm_struct*, unsigned long first, int nr)
{
    cleared_tables.push_back({first, (unsigned long)nr});
    zaps_at_clear.push_back(zapped.size());
}
void flush_tlb_mm(mm_struct*) {}
int make_pages_present(unsigned long addr, unsigned long end)
{
    made_present.push_back({addr, end - addr});
    return 0;
}
int copy_page_range(mm_struct*, mm_struct*, vm_area_struct*) { return 0; }
void free_page_tables(mm_struct*) {}
void change_protection(unsigned long start, unsigned long end, unsigned long prot)
{
    protections.push_back({start, end, prot});
}
int move_page_tables(mm_struct*, unsigned long new_addr, unsigned long old_addr, unsigned long len)
{
    moves.push_back({new_addr, old_addr, len});
    return fail_moves ? -1 : 0;
}
// No local descriptor tables here.
extern "C" void release_segments(mm_struct*) {}
