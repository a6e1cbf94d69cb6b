/*
 * One-value user reads and writes of 1, 2 and 4 bytes. Called from inline
 * code (asm/uaccess.h) with the address in EAX and, for a write, the value
 * in EDX; the status (0 or -EFAULT) comes back in EAX and a value read in
 * EDX (0 on failure). A read touches EAX and EDX only; a write also ECX.
 *
 * The address of the last byte must not wrap and must lie below the
 * current task's address limit.
 */
#include <asm/entry_offsets.h>

#define EFAULT 14
#define CPU_WP_WORKS_OK 4	/* cpu_info.wp_works_ok, checked in usercopy.cpp */

#define GET_CURRENT(reg) \
	movl $TASK_BLOCK_MASK, reg; \
	andl %esp, reg

	.text

	.globl __get_user_1
	.align 4
__get_user_1:
	GET_CURRENT(%edx)
	cmpl TASK_ADDR_LIMIT(%edx), %eax
	jae bad_get_user
1:	movzbl (%eax), %edx
	xorl %eax, %eax
	ret

	.globl __get_user_2
	.align 4
__get_user_2:
	addl $1, %eax
	jc bad_get_user
	GET_CURRENT(%edx)
	cmpl TASK_ADDR_LIMIT(%edx), %eax
	jae bad_get_user
2:	movzwl -1(%eax), %edx
	xorl %eax, %eax
	ret

	.globl __get_user_4
	.align 4
__get_user_4:
	addl $3, %eax
	jc bad_get_user
	GET_CURRENT(%edx)
	cmpl TASK_ADDR_LIMIT(%edx), %eax
	jae bad_get_user
3:	movl -3(%eax), %edx
	xorl %eax, %eax
	ret

bad_get_user:
	xorl %edx, %edx
	movl $-EFAULT, %eax
	ret

/*
 * EAX = address of the last byte, ECX = current task. On a processor that
 * ignores write protection in supervisor mode, and unless the limit is the
 * kernel's, the page code must agree to the write first.
 */
.macro PUT_USER size, insn, reg
	.globl __put_user_\size
	.align 4
__put_user_\size:
	addl $(\size - 1), %eax
	jc bad_put_user
	GET_CURRENT(%ecx)
	cmpl TASK_ADDR_LIMIT(%ecx), %eax
	jae bad_put_user
	cmpb $0, boot_cpu_data + CPU_WP_WORKS_OK
	jne 10f
	cmpl $-1, TASK_ADDR_LIMIT(%ecx)
	je 10f
	pushl %edx
	pushl %eax
	subl $(\size - 1), %eax
	pushl $\size
	pushl %eax
	call __verify_write
	addl $8, %esp
	movl %eax, %ecx
	popl %eax
	popl %edx
	testl %ecx, %ecx
	je bad_put_user
10:	\insn \reg, -(\size - 1)(%eax)
	xorl %eax, %eax
	ret
	.section __ex_table, "a"
	.align 4
	.long 10b, bad_put_user
	.previous
.endm

	PUT_USER 1, movb, %dl
	PUT_USER 2, movw, %dx
	PUT_USER 4, movl, %edx

bad_put_user:
	movl $-EFAULT, %eax
	ret

	.section __ex_table, "a"
	.align 4
	.long 1b, bad_get_user
	.long 2b, bad_get_user
	.long 3b, bad_get_user
	.previous
