// The kernel's exception table: (instruction, fix-up) pairs gathered by the
// linker between __start___ex_table and __stop___ex_table. trap_init sorts
// it once, since the linker keeps object order and fix-ups of start-up-only
// code or of other text subsections need not come in address order.
#include <asm/uaccess.h>
#include <vemox/module.h>

extern "C" {
extern ex_table_entry __start___ex_table[];
extern ex_table_entry __stop___ex_table[];
}

unsigned long search_one_table(const ex_table_entry* first, const ex_table_entry* last,
                               unsigned long value)
{
    while (first <= last) {
        const ex_table_entry* mid = first + (last - first) / 2;
        long diff = (long)(mid->insn - value);
        if (diff == 0)
            return mid->fixup;
        if (diff > 0)
            last = mid - 1;
        else
            first = mid + 1;
    }
    return 0;
}

// Insertion sort: the table is small and mostly in order already.
void sort_exception_table(ex_table_entry* first, ex_table_entry* end)
{
    for (ex_table_entry* p = first + 1; p < end; p++) {
        ex_table_entry e = *p;
        ex_table_entry* q = p;
        for (; q > first && q[-1].insn > e.insn; q--)
            *q = q[-1];
        *q = e;
    }
}

#ifndef VEMOX_HOST_TEST
// The kernel's own table first, then those of the loaded modules.
extern "C" unsigned long search_exception_table(unsigned long addr)
{
    if (&__stop___ex_table[0] != &__start___ex_table[0]) {
        if (unsigned long fixup = search_one_table(__start___ex_table, __stop___ex_table - 1, addr))
            return fixup;
    }
    return search_module_exception_tables(addr);
}

void sort_kernel_exception_table()
{
    sort_exception_table(__start___ex_table, __stop___ex_table);
}
#endif
