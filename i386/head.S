/*
 * The first code of the kernel image: entered from the boot loader in 32-bit
 * protected mode with paging off (BX = 0), and from the secondary-processor
 * trampoline (BX != 0). Until paging is on it runs at physical addresses, so
 * every data reference below that point subtracts __PAGE_OFFSET.
 *
 * The first pages of the image are fixed: the entry at 0xC0100000, then the
 * initial page directory, the first page table, the two bad pages and the
 * zero page that first holds the boot parameter page copy. The linker script
 * asserts that they stay where they are.
 */
#include <asm/cpu_info_offsets.h>

#define __PAGE_OFFSET 0xC0000000
#define __KERNEL_CS 0x10
#define __KERNEL_DS 0x18
#define PHYS(x) ((x) - __PAGE_OFFSET)

#define BOOT_PARAMS 0x90000
#define CL_MAGIC_ADDR 0x90020
#define CL_OFFSET_ADDR 0x90022
#define CL_MAGIC 0xA33F

#define X86 (boot_cpu_data + CPUINFO_FAMILY)
#define X86_MODEL (boot_cpu_data + CPUINFO_MODEL)
#define X86_MASK (boot_cpu_data + CPUINFO_STEPPING)
#define X86_HARD_MATH (boot_cpu_data + CPUINFO_HARD_MATH)
#define X86_CPUID (boot_cpu_data + CPUINFO_CPUID_LEVEL)
#define X86_CAPABILITY (boot_cpu_data + CPUINFO_CAPABILITY)
#define X86_VENDOR_ID (boot_cpu_data + CPUINFO_VENDOR_ID)

	.section .text.head, "ax"
	.code32
	.globl startup_32, stext, _stext
startup_32:
stext:
_stext:
	cld
	movl $__KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
#if CONFIG_SMP
	orw %bx, %bx
	jz 1f
	/* A secondary processor takes over the boot processor's CR4 features. */
	movl PHYS(mmu_cr4_features), %eax
	movl %cr4, %ecx
	orl %eax, %ecx
	movl %ecx, %cr4
1:
#endif
	/* Paging on, with the first 4 MB mapped both at 0 and at 0xC0000000. */
	movl $PHYS(swapper_pg_dir), %eax
	movl %eax, %cr3
	movl %cr0, %eax
	orl $0x80000000, %eax
	movl %eax, %cr0
	jmp 1f
1:
	movl $1f, %eax
	jmp *%eax
1:
	lss stack_start, %esp
#if CONFIG_SMP
	orw %bx, %bx
	jz 1f
	pushl $0
	popfl
	jmp checkCPUtype
1:
#endif
	/* Boot processor: clear the BSS, fill the interrupt table, clear EFLAGS. */
	xorl %eax, %eax
	movl $__bss_start, %edi
	movl $_end, %ecx
	subl %edi, %ecx
	rep stosb
	call setup_idt
	pushl $0
	popfl

	/* Copy the boot parameter page, then the command line when one is passed. */
	movl $empty_zero_page, %edi
	movl $BOOT_PARAMS, %esi
	movl $512, %ecx
	rep movsl
	xorl %eax, %eax
	movl $512, %ecx
	rep stosl
	cmpw $CL_MAGIC, CL_MAGIC_ADDR
	jne 1f
	movzwl CL_OFFSET_ADDR, %esi
	addl $BOOT_PARAMS, %esi
	movl $empty_zero_page + 2048, %edi
	movl $512, %ecx
	rep movsl
1:

checkCPUtype:
	movl $-1, X86_CPUID
	movb $3, X86
	/* A 386 cannot toggle the alignment-check flag. */
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $0x40000, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	andl $0x40000, %eax
	jz is386

	/* A 486 without CPUID cannot toggle the ID flag. */
	movb $4, X86
	movl %ecx, %eax
	xorl $0x200000, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	pushl %ecx
	popfl
	andl $0x200000, %eax
	jz is486

	xorl %eax, %eax
	cpuid
	movl %eax, X86_CPUID
	movl %ebx, X86_VENDOR_ID
	movl %edx, X86_VENDOR_ID + 4
	movl %ecx, X86_VENDOR_ID + 8
	orl %eax, %eax
	jz is486

	movl $1, %eax
	cpuid
	movb %al, %cl
	andb $0x0f, %ah
	movb %ah, X86
	andb $0xf0, %al
	shrb $4, %al
	movb %al, X86_MODEL
	andb $0x0f, %cl
	movb %cl, X86_MASK
	movl %edx, X86_CAPABILITY

is486:
	/* Keep paging, extension type and protection; add AM, WP, NE and MP. */
	movl %cr0, %eax
	andl $0x80000011, %eax
	orl $0x50022, %eax
	jmp 2f
is386:
	pushl %ecx
	popfl
	movl %cr0, %eax
	andl $0x80000011, %eax
	orl $2, %eax
2:
	movl %eax, %cr0
#if CONFIG_SMP
	/* The boot processor's probe stands for all: a later processor must
	   not undo "no387" in boot_cpu_data. */
	cmpb $0, ready
	jne 8f
#endif
	call check_x87
8:

#if CONFIG_SMP
	/* Every processor after the first switches on large pages. */
	cmpb $0, ready
	je 4f
	movl %cr4, %eax
	orl $0x10, %eax
	movl %eax, %cr4
	movl %cr3, %eax
	movl %eax, %cr3
4:
#endif
	incb ready

	lgdt gdt_descr
	lidt idt_descr
	ljmp $__KERNEL_CS, $1f
1:
	movl $__KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	xorl %eax, %eax
	lldt %ax
	cld
#if CONFIG_M686
	/* The boot processor (the first here) refuses a processor this build
	 * cannot run on, before any code compiled for a 686 runs. */
	cmpb $1, ready
	jne 1f
	call check_processor_early
1:
#endif
	call start_kernel
L6:
	jmp L6

/*
 * With no coprocessor, fninit leaves a non-zero status and the emulator is
 * switched on through CR0.EM; otherwise the hardware flag is set. The 287's
 * protected-mode instruction is harmless on later coprocessors.
 */
check_x87:
	movb $0, X86_HARD_MATH
	clts
	fninit
	fstsw %ax
	cmpb $0, %al
	je 1f
	movl %cr0, %eax
	orl $4, %eax
	movl %eax, %cr0
	ret
1:
	movb $1, X86_HARD_MATH
	.byte 0xDB, 0xE4	/* fsetpm */
	ret

/* Every gate an interrupt gate to ignore_int, until trap_init and init_IRQ. */
setup_idt:
	leal ignore_int, %edx
	movl $(__KERNEL_CS << 16), %eax
	movw %dx, %ax
	movw $0x8E00, %dx
	leal idt_table, %edi
	movl $256, %ecx
1:
	movl %eax, (%edi)
	movl %edx, 4(%edi)
	addl $8, %edi
	decl %ecx
	jne 1b
	ret

	.globl ignore_int
ignore_int:
	cld
	pushl %eax
	pushl %ecx
	pushl %edx
	pushl %es
	pushl %ds
	movl $__KERNEL_DS, %eax
	movl %eax, %ds
	movl %eax, %es
	pushl $int_msg
	call printk_if_idle	/* it may have interrupted printk */
	popl %eax
	popl %ds
	popl %es
	popl %edx
	popl %ecx
	popl %eax
	iret

/*
 * The fixed pages. Entries 0 and 768 of the initial directory both point at
 * pg0, which maps the first 4 MB one to one (present, writable, user).
 */
	.org 0x1000
	.globl swapper_pg_dir
swapper_pg_dir:
	.long 0x00102007
	.fill 767, 4, 0
	.long 0x00102007
	.fill 255, 4, 0

	.org 0x2000
	.globl pg0
pg0:
	.set i, 0
	.rept 1024
	.long i * 4096 + 7
	.set i, i + 1
	.endr

	.org 0x3000
	.globl empty_bad_page
empty_bad_page:
	.fill 4096, 1, 0

	.org 0x4000
	.globl empty_bad_page_table
empty_bad_page_table:
	.fill 4096, 1, 0

	.org 0x5000
	.globl empty_zero_page
empty_zero_page:
	.fill 4096, 1, 0

	.org 0x6000

	.section .rodata
int_msg:
	.asciz "Unknown interrupt\n"

	.data
	.globl stack_start
stack_start:
	.long init_task_union + 8192
	.word __KERNEL_DS

ready:
	.byte 0

	.align 4
	.word 0
	.globl idt_descr
idt_descr:
	.word 256 * 8 - 1
	.long idt_table

	.word 0
	.globl gdt_descr
gdt_descr:
	.word 0xFFFF
	.long gdt_table

	.align 8
	.globl idt_table
idt_table:
	.fill 256, 8, 0

	.align 8
	.globl gdt_table
gdt_table:
	.quad 0x0000000000000000	/* 0x00 null */
	.quad 0x0000000000000000	/* 0x08 not used */
	.quad 0x00cf9a000000ffff	/* 0x10 kernel code, 4 GB */
	.quad 0x00cf92000000ffff	/* 0x18 kernel data, 4 GB */
	.quad 0x00cffa000000ffff	/* 0x23 user code, 4 GB */
	.quad 0x00cff2000000ffff	/* 0x2b user data, 4 GB */
	.quad 0x0000000000000000	/* 0x30 not used */
	.quad 0x0000000000000000	/* 0x38 not used */
	.quad 0x0040920000000000	/* 0x40 APM 32-bit data, filled in later */
	.quad 0x00409a0000000000	/* 0x48 APM 32-bit code */
	.quad 0x00009a0000000000	/* 0x50 APM 16-bit code */
	.quad 0x0040920000000000	/* 0x58 APM 32-bit data */
	/* A task-state and a local-descriptor-table descriptor per task slot. */
	.fill 2 * 4090, 8, 0
