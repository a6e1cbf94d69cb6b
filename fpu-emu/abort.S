/* The non-local exit of math_abort: fpu_setjmp (env) saves the callee-saved
 * registers, the stack pointer and the return address and returns 0;
 * fpu_longjmp (env, value) returns value from that fpu_setjmp. Nothing
 * between the two runs destructors: the emulator holds no resources. */
	.text
	.globl fpu_setjmp
	.type fpu_setjmp, @function
fpu_setjmp:
	movl 4(%esp), %eax
	movl %ebx, 0(%eax)
	movl %esi, 4(%eax)
	movl %edi, 8(%eax)
	movl %ebp, 12(%eax)
	leal 4(%esp), %ecx
	movl %ecx, 16(%eax)
	movl (%esp), %ecx
	movl %ecx, 20(%eax)
	xorl %eax, %eax
	ret
	.size fpu_setjmp, .-fpu_setjmp

	.globl fpu_longjmp
	.type fpu_longjmp, @function
fpu_longjmp:
	movl 4(%esp), %edx
	movl 8(%esp), %eax
	movl 0(%edx), %ebx
	movl 4(%edx), %esi
	movl 8(%edx), %edi
	movl 12(%edx), %ebp
	movl 16(%edx), %esp
	jmp *20(%edx)
	.size fpu_longjmp, .-fpu_longjmp
	.section .note.GNU-stack,"",@progbits
