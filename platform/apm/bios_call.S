/*
 * One real-mode call of the firmware's interrupt 0x15 from the loader's
 * protected mode, for asking the firmware's own power-management interface
 * (installation check and 32-bit connect) before the kernel runs.
 *
 * The thunk is copied to the low page the hand-over uses later (nothing is
 * there yet) because real mode reaches only the first megabyte: it drops to
 * 16-bit protected mode, then real mode with the firmware's vector table,
 * makes the call on a stack at the top of that page and comes back through
 * its own flat descriptor table, whose code and data selectors are those the
 * kernel is entered with. Interrupts stay off unless the firmware turns them
 * on for itself; the interrupt controllers still hold the firmware's set-up
 * at this point, so its real-mode handlers serve them.
 *
 * void bios_int15(struct bios_regs* r): r holds eax, ebx, ecx, edx, esi,
 * edi and eflags, in that order; eflags is output only.
 */
#include "../../boot/layout.h"

#define LOW BOOT_LOW_BASE
#define A(x) (LOW + ((x) - thunk_start))
#define CODE16 0x08
#define DATA16 0x20
#define REG_WORDS 7

	.text
	.code32
	.globl bios_int15
bios_int15:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	pushfl
	cli
	cld
	movl $thunk_start, %esi
	movl $LOW, %edi
	movl $(thunk_end - thunk_start), %ecx
	rep movsb
	movl 24(%esp), %esi
	movl $A(thunk_regs), %edi
	movl $REG_WORDS, %ecx
	rep movsl
	movl %esp, A(thunk_saved_esp)
	sidt A(thunk_saved_idt)
	lgdt A(thunk_gdtr)
	ljmp $CODE16, $A(pm16)

	.align 16
thunk_start:
thunk_gdt:
	.quad 0
	.quad 0x00009A000000FFFF	/* 0x08 16-bit code, base 0, 64 KB */
	.quad 0x00CF9A000000FFFF	/* 0x10 flat 32-bit code (BOOT_CS) */
	.quad 0x00CF92000000FFFF	/* 0x18 flat data (BOOT_DS) */
	.quad 0x000092000000FFFF	/* 0x20 16-bit data, base 0, 64 KB */
thunk_gdt_end:
thunk_gdtr:
	.word thunk_gdt_end - thunk_gdt - 1
	.long A(thunk_gdt)
thunk_rm_idt:
	.word 0x3ff
	.long 0
thunk_saved_idt:
	.word 0
	.long 0
thunk_saved_esp:
	.long 0
thunk_regs:
	.fill REG_WORDS, 4, 0

	.code16
pm16:
	movw $DATA16, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl %cr0, %eax
	andl $~1, %eax
	movl %eax, %cr0
	ljmp $0, $A(real)
real:
	xorw %ax, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movw $(LOW + 0x1000 - 16), %sp
	lidt A(thunk_rm_idt)
	movl A(thunk_regs + 4), %ebx
	movl A(thunk_regs + 8), %ecx
	movl A(thunk_regs + 12), %edx
	movl A(thunk_regs + 16), %esi
	movl A(thunk_regs + 20), %edi
	movl A(thunk_regs), %eax
	int $0x15
	cli
	pushfl
	pushl %eax
	xorw %ax, %ax
	movw %ax, %ds
	popl %eax
	movl %eax, A(thunk_regs)
	movl %ebx, A(thunk_regs + 4)
	movl %ecx, A(thunk_regs + 8)
	movl %edx, A(thunk_regs + 12)
	movl %esi, A(thunk_regs + 16)
	movl %edi, A(thunk_regs + 20)
	popl %eax
	movl %eax, A(thunk_regs + 24)
	lgdtl A(thunk_gdtr)
	movl %cr0, %eax
	orl $1, %eax
	movl %eax, %cr0
	ljmpl $BOOT_CS, $A(back32)

	.code32
back32:
	movl $BOOT_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	movl A(thunk_saved_esp), %esp
	lidt A(thunk_saved_idt)
	cld
	movl 24(%esp), %edi
	movl $A(thunk_regs), %esi
	movl $REG_WORDS, %ecx
	rep movsl
	popfl
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
thunk_end:
