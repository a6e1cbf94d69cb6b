/*
 * Every way into the kernel from a running task: the system-call trap
 * (int 0x80), the far-call gate of foreign execution domains, the processor
 * exceptions and the hardware and processor-to-processor interrupts. Each
 * saves the interrupted registers as one register_frame on the task's
 * kernel stack, switches to the kernel data segments, calls its handler and
 * leaves through the common exit path, where bottom halves run, the task
 * gives up the processor when asked to, and pending signals are delivered.
 *
 * The exit path loads DS, ES, CS and SS from the frame, and signal return
 * and tracing let a user program choose those values. Each of those
 * instructions therefore has an exception-table fix-up: a bad DS or ES is
 * replaced by the null selector, and a bad return frame sends the task
 * SIGSEGV instead of faulting in the kernel.
 */
#include <asm/entry_offsets.h>
#include <asm/syscall_list.h>

#define GET_CURRENT(reg) \
	movl $TASK_BLOCK_MASK, reg; \
	andl %esp, reg

/* The frame below ORIG_EAX (pushed by the caller of SAVE_ALL). */
#define SAVE_ALL \
	cld; \
	pushl %es; \
	pushl %ds; \
	pushl %eax; \
	pushl %ebp; \
	pushl %edi; \
	pushl %esi; \
	pushl %edx; \
	pushl %ecx; \
	pushl %ebx; \
	movl $__KERNEL_DS, %edx; \
	movl %edx, %ds; \
	movl %edx, %es

#define ENTRY(name) \
	.globl name; \
	.type name, @function; \
	.align 4; \
name:

/* The six argument words again, and the frame pointer as the seventh:
 * a handler may change its parameters without touching the saved user
 * registers. Expects the frame at %esp; clobbers %eax only after use. */
#define CALL_SYSCALL_HANDLER \
	movl %esp, %edx; \
	pushl %edx; \
	pushl FRAME_EBP(%edx); \
	pushl FRAME_EDI(%edx); \
	pushl FRAME_ESI(%edx); \
	pushl FRAME_EDX(%edx); \
	pushl FRAME_ECX(%edx); \
	pushl FRAME_EBX(%edx); \
	call *sys_call_table(, %eax, 4); \
	addl $28, %esp; \
	movl %eax, FRAME_EAX(%esp)

	.text

ENTRY(lcall7)
	/* The call gate pushed no flags: push them, then swap EFLAGS, EIP
	 * and CS into their standard places. */
	pushfl
	pushl %eax
	SAVE_ALL
	movl FRAME_EIP(%esp), %eax	/* EFLAGS, pushed last */
	movl FRAME_CS(%esp), %edx	/* EIP */
	movl FRAME_EFLAGS(%esp), %ecx	/* CS */
	movl %eax, FRAME_EFLAGS(%esp)
	movl %edx, FRAME_EIP(%esp)
	movl %ecx, FRAME_CS(%esp)
	movl %esp, %eax
	GET_CURRENT(%ebx)
	pushl %eax
	movl TASK_EXEC_DOMAIN(%ebx), %edx
	call *4(%edx)			/* the execution domain's handler */
	addl $4, %esp
	jmp ret_from_sys_call

/* The task switch leaves the task that ran before in EBX. */
ENTRY(ret_from_fork)
	pushl %ebx
	call schedule_tail
	addl $4, %esp
	GET_CURRENT(%ebx)
	jmp ret_from_sys_call

ENTRY(system_call)
	pushl %eax			/* ORIG_EAX */
	SAVE_ALL
	GET_CURRENT(%ebx)
	cmpl $NR_syscalls, %eax		/* unsigned: 0xFFFFFFFF is out of range */
	jae badsys
	testb $ENTRY_PF_TRACESYS, TASK_FLAGS(%ebx)
	jne tracesys
	CALL_SYSCALL_HANDLER

	.globl ret_from_sys_call
ret_from_sys_call:
	movl bh_mask, %eax
	andl bh_active, %eax
	jne handle_bottom_half

	.globl ret_with_reschedule
ret_with_reschedule:
	cmpl $0, TASK_NEED_RESCHED(%ebx)
	jne reschedule
	cmpl $0, TASK_SIGPENDING(%ebx)
	jne signal_return

restore_all:
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
1:	popl %ds
2:	popl %es
	addl $4, %esp			/* ORIG_EAX */
3:	iret

	.section .fixup, "ax"
	/* A selector the task may not load: retry with the null selector. */
4:	movl $0, (%esp)
	jmp 1b
5:	movl $0, (%esp)
	jmp 2b
	/* The return frame itself was refused: save the frame again, mark
	 * it returnable and send the task SIGSEGV. */
6:	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	pushl %eax
	call bad_return_frame
	addl $4, %esp
	GET_CURRENT(%ebx)
	jmp ret_from_sys_call
	.previous
	.section __ex_table, "a"
	.align 4
	.long 1b, 4b
	.long 2b, 5b
	.long 3b, 6b
	.previous

signal_return:
	sti
	movl %esp, %eax
	testl $EFLAGS_VM_BIT, FRAME_EFLAGS(%esp)
	jne v86_signal_return
	pushl $0			/* no old signal mask */
	pushl %eax
	call do_signal
	addl $8, %esp
	jmp restore_all

v86_signal_return:
	pushl %eax
	call save_v86_state		/* returns the frame to use from now on */
	movl %eax, %esp
	pushl $0
	pushl %eax
	call do_signal
	addl $8, %esp
	jmp restore_all

tracesys:
	movl $ENOSYS_RESULT, FRAME_EAX(%esp)
	call syscall_trace
	movl FRAME_ORIG_EAX(%esp), %eax	/* the tracer may have changed it */
	cmpl $NR_syscalls, %eax
	jae 1f
	CALL_SYSCALL_HANDLER
1:	call syscall_trace
	jmp ret_from_sys_call

badsys:
	movl $ENOSYS_RESULT, FRAME_EAX(%esp)
	jmp ret_from_sys_call

	.globl ret_from_exception
ret_from_exception:
	movl bh_mask, %eax
	andl bh_active, %eax
	jne handle_bottom_half

	.globl ret_from_intr
ret_from_intr:
	GET_CURRENT(%ebx)
	movl FRAME_EFLAGS(%esp), %eax
	movb FRAME_CS(%esp), %al
	testl $(EFLAGS_VM_BIT | 3), %eax
	jne ret_with_reschedule
	jmp restore_all

handle_bottom_half:
	call entry_do_bottom_half
	jmp ret_from_intr

reschedule:
	call schedule
	jmp ret_from_sys_call

/* Exceptions: the stub pushes the error code (0 where the processor gives
 * none) and the handler's address; error_code builds the standard frame
 * around them and calls handler(frame, error code). */
ENTRY(divide_error)
	pushl $0
	pushl $do_divide_error
error_code:
	pushl %ds
	pushl %eax
	xorl %eax, %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	decl %eax			/* -1: ORIG_EAX of an exception */
	pushl %ecx
	pushl %ebx
	cld
	movl %es, %ecx
	movl FRAME_ORIG_EAX(%esp), %esi	/* the error code */
	movl FRAME_ES(%esp), %edi	/* the handler */
	movl %eax, FRAME_ORIG_EAX(%esp)
	movl %ecx, FRAME_ES(%esp)
	movl %esp, %edx
	pushl %esi
	pushl %edx
	movl $__KERNEL_DS, %edx
	movl %edx, %ds
	movl %edx, %es
	GET_CURRENT(%ebx)
	call *%edi
	addl $8, %esp
	jmp ret_from_exception

#define EXCEPTION(name, handler) \
	ENTRY(name) \
	pushl $0; \
	pushl $handler; \
	jmp error_code

#define EXCEPTION_WITH_CODE(name, handler) \
	ENTRY(name) \
	pushl $handler; \
	jmp error_code

EXCEPTION(debug, do_debug)
EXCEPTION(nmi, do_nmi)
EXCEPTION(int3, do_int3)
EXCEPTION(overflow, do_overflow)
EXCEPTION(bounds, do_bounds)
EXCEPTION(invalid_op, do_invalid_op)
EXCEPTION(coprocessor_segment_overrun, do_coprocessor_segment_overrun)
EXCEPTION_WITH_CODE(double_fault, do_double_fault)
EXCEPTION_WITH_CODE(invalid_TSS, do_invalid_TSS)
EXCEPTION_WITH_CODE(segment_not_present, do_segment_not_present)
EXCEPTION_WITH_CODE(stack_segment, do_stack_segment)
EXCEPTION_WITH_CODE(general_protection, do_general_protection)
EXCEPTION_WITH_CODE(page_fault, do_page_fault)
EXCEPTION(spurious_interrupt_bug, do_spurious_interrupt_bug)
EXCEPTION(coprocessor_error, do_coprocessor_error)
EXCEPTION_WITH_CODE(alignment_check, do_alignment_check)

/* Vector 7: give the coprocessor to the current task, or emulate the
 * instruction when CR0.EM is set; the emulator finds the frame directly
 * above its argument. */
ENTRY(device_not_available)
	pushl $-1
	SAVE_ALL
	GET_CURRENT(%ebx)
	movl %cr0, %eax
	testl $0x4, %eax
	jne 1f
	call math_state_restore
	jmp ret_from_exception
1:	pushl $0
	call math_emulate
	addl $EMU_ARG_SIZE, %esp
	jmp ret_from_exception

/* Interrupt line n pushes n - 256 as ORIG_EAX. */
	.align 4
common_interrupt:
	SAVE_ALL
	movl %esp, %eax
	pushl %eax
	call do_IRQ
	addl $4, %esp
	jmp ret_from_intr

.macro IRQ_STUB hi, lo
	.globl IRQ0x\hi\lo\()_interrupt
IRQ0x\hi\lo\()_interrupt:
	pushl $(0x\hi\lo - 256)
	jmp common_interrupt
.endm
.macro IRQ_SLOT hi, lo
	.long IRQ0x\hi\lo\()_interrupt
.endm

.irp hi, 0,1,2,3,4,5,6,7,8,9,a,b,c,d
.irp lo, 0,1,2,3,4,5,6,7,8,9,a,b,c,d,e,f
	IRQ_STUB \hi, \lo
.endr
.endr

#if CONFIG_SMP
#define SMP_INTERRUPT(name) \
	ENTRY(name##_interrupt) \
	pushl $-1; \
	SAVE_ALL; \
	call smp_##name##_interrupt; \
	jmp ret_from_intr

SMP_INTERRUPT(reschedule)
SMP_INTERRUPT(invalidate)
SMP_INTERRUPT(stop_cpu)
SMP_INTERRUPT(call_function)
SMP_INTERRUPT(spurious)

ENTRY(apic_timer_interrupt)
	pushl $-1
	SAVE_ALL
	movl %esp, %eax
	pushl %eax
	call smp_apic_timer_interrupt
	addl $4, %esp
	jmp ret_from_intr
#endif

/* Number or slot without a handler. */
ENTRY(sys_ni_syscall)
	movl $ENOSYS_RESULT, %eax
	ret

/* Handlers not defined anywhere yet fall back to sys_ni_syscall. */
#define WEAK_HANDLER(n, handler) .weak handler; .set handler, sys_ni_syscall;
#define NO_HANDLER(n)
VEMOX_SYSCALLS(WEAK_HANDLER, NO_HANDLER)

	.section .rodata
	.align 4
	.globl sys_call_table
sys_call_table:
#define SLOT(n, handler) \
	.if (. - sys_call_table) != 4 * (n); .error "system-call list out of order"; .endif; \
	.long handler;
#define HOLE_SLOT(n) SLOT(n, sys_ni_syscall)
VEMOX_SYSCALLS(SLOT, HOLE_SLOT)
	.rept NR_syscalls - SYSCALLS_LAST - 1
	.long sys_ni_syscall
	.endr
	.if (. - sys_call_table) != 4 * NR_syscalls
	.error "system-call table size"
	.endif

/* The entry stub of every interrupt line, index = irq. */
	.globl interrupt
	.align 4
interrupt:
.irp hi, 0,1,2,3,4,5,6,7,8,9,a,b,c,d
.irp lo, 0,1,2,3,4,5,6,7,8,9,a,b,c,d,e,f
	IRQ_SLOT \hi, \lo
.endr
.endr
