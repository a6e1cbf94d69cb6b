/*
 * The ways from the inline semaphore fast paths into their slow paths.
 * The fast path has the semaphore's address in ECX and expects every
 * working register intact afterwards, except EAX where a result is kept.
 * The slow paths (__down and friends) are the scheduler's.
 */
	.text

	.globl __down_failed
	.align 4
__down_failed:
	pushl %eax
	pushl %edx
	pushl %ecx
	call __down
	popl %ecx
	popl %edx
	popl %eax
	ret

	.globl __down_failed_interruptible
	.align 4
__down_failed_interruptible:
	pushl %edx
	pushl %ecx
	call __down_interruptible	/* 0, or -EINTR */
	popl %ecx
	popl %edx
	ret

	.globl __down_failed_trylock
	.align 4
__down_failed_trylock:
	pushl %edx
	pushl %ecx
	call __down_trylock		/* 0 taken, 1 not */
	popl %ecx
	popl %edx
	ret

	.globl __up_wakeup
	.align 4
__up_wakeup:
	pushl %eax
	pushl %edx
	pushl %ecx
	call __up
	popl %ecx
	popl %edx
	popl %eax
	ret
