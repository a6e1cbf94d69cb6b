/*
 * Program entry. The kernel leaves argc at the stack pointer, then the
 * argument pointers, a null, the environment pointers and a null.
 */
	.text
	.globl _start
_start:
	xorl %ebp, %ebp
	movl (%esp), %eax		/* argc */
	leal 4(%esp), %ebx		/* argv */
	leal 8(%esp,%eax,4), %ecx	/* envp = argv + argc + 1 */
	andl $-16, %esp
	subl $4, %esp
	pushl %ecx
	pushl %ebx
	pushl %eax
	call __libvemox_start
	hlt
