// Calling the firmware's protected-mode interface: its entries are plain
// code in the kernel's code segment, reached through the direct map, that
// take their arguments in registers and may change any of them.
#include "vesafb.h"

void vesa_pmi_call(void* entry, u32 eax, u32 ebx, u32 ecx, u32 edx, void* edi)
{
    asm volatile("pushl %%ebp\n\t"
                 "call *%%esi\n\t"
                 "popl %%ebp"
                 : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+D"(edi)
                 : "S"(entry)
                 : "memory", "cc");
}
