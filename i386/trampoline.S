/*
 * The first code a secondary processor runs: copied to a page below 1 MB
 * and entered in real mode at its start by the STARTUP request. It leaves
 * the "ran" marker, loads the kernel's descriptor table and an empty
 * interrupt table, switches on protection and jumps to the kernel's 32-bit
 * entry with BX = 1 (a secondary processor).
 */
#define __PAGE_OFFSET 0xC0000000

	.section .rodata
	.code16
	.globl trampoline_data, trampoline_end
trampoline_data:
r_base = .
	mov %cs, %ax
	mov %ax, %ds
	mov $1, %bx
	cli
	movl $0xA5A5A5A5, 0
	lidtl idt_48 - r_base
	lgdtl gdt_48 - r_base
	xor %ax, %ax
	inc %ax
	lmsw %ax
	ljmpl $0x10, $0x100000
idt_48:
	.word 0
	.word 0, 0
gdt_48:
	.word 0x0800
	.long gdt_table - __PAGE_OFFSET
trampoline_end:
	.code32
