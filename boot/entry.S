// Entry from the multiboot hand-over, and the last steps into the kernel.
#include "layout.h"

#define MB_HEADER_MAGIC 0x1BADB002
#define MB_HEADER_FLAGS 0x00000003   /* page-aligned modules, memory size */

    .section .multiboot, "a"
    .align 4
    .long MB_HEADER_MAGIC
    .long MB_HEADER_FLAGS
    .long -(MB_HEADER_MAGIC + MB_HEADER_FLAGS)

    .text
    .globl _start
_start:
    cli
    cld
    movl %eax, %edx
    // Clear .bss (the stack is in it) before using any of it.
    movl $__bss_start, %edi
    movl $_loader_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb
    movl $loader_stack_top, %esp
    pushl %ebx                  // multiboot information
    pushl %edx                  // multiboot magic
    call loader_main
1:  cli
    hlt
    jmp 1b

// boot_enter_kernel(src, size): copy the kernel image to BOOT_KERNEL_DEST
// and enter it. The copy may overwrite this loader, so it runs from a copy
// of the code below placed at BOOT_LOW_BASE, with the descriptor table the
// kernel is entered with beside it.
    .globl boot_enter_kernel
boot_enter_kernel:
    cli
    movl 4(%esp), %ebx          // source
    movl 8(%esp), %edx          // size
    movl $tramp_start, %esi
    movl $BOOT_LOW_BASE, %edi
    movl $(tramp_end - tramp_start), %ecx
    cld
    rep movsb
    lgdt BOOT_LOW_BASE + (tramp_gdtr - tramp_start)
    ljmp $BOOT_CS, $(BOOT_LOW_BASE + (tramp_go - tramp_start))

    .align 8
tramp_start:
tramp_gdt:
    .quad 0                     // 0x00 null
    .quad 0                     // 0x08 unused
    .quad 0x00CF9A000000FFFF    // 0x10 code: base 0, 4 GB, 32-bit, ring 0
    .quad 0x00CF92000000FFFF    // 0x18 data: base 0, 4 GB, read/write
tramp_gdt_end:
tramp_gdtr:
    .word tramp_gdt_end - tramp_gdt - 1
    .long BOOT_LOW_BASE + (tramp_gdt - tramp_start)
tramp_go:
    movl $BOOT_DS, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
    movl $BOOT_ENTRY_STACK, %esp
    movl %ebx, %esi
    movl $BOOT_KERNEL_DEST, %edi
    movl %edx, %ecx
    cmpl %esi, %edi
    jbe 2f                      // destination below source: copy upwards
    leal -1(%esi,%ecx), %esi    // else downwards from the last byte
    leal -1(%edi,%ecx), %edi
    std
2:  rep movsb
    cld
    xorl %eax, %eax
    xorl %ebx, %ebx             // BX = 0: the boot processor
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    pushl $0                    // interrupts off, direction up
    popfl
    ljmp $BOOT_CS, $BOOT_KERNEL_DEST
tramp_end:

    .bss
    .align 16
    .space 16384
loader_stack_top:
