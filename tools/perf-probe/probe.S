/*
 * The probe's machine-level half: the multiboot entry, the way into ring 3
 * and back, the trap handlers whose cost is the machine's limit, and the
 * timed loops. Every loop is written out so that the instructions it adds
 * to what it times are known; each returns the counter's difference in
 * edx:eax.
 *
 * Selectors: 0x08 kernel code, 0x10 kernel data, 0x1b user code,
 * 0x23 user data, 0x28 task state.
 */
#define KERNEL_DS 0x10
#define USER_CS   0x1b
#define USER_DS   0x23
#define CALLS     4

        .section .multiboot, "a"
        .align 4
        .long 0x1badb002
        .long 0
        .long -0x1badb002

        .section .bss
        .align 16
        .space 16384
boot_stack:

        .section .data
        .globl user_body
user_body:      .long 0
kernel_sp:      .long 0
        .globl user_flags
user_flags:     .long 0x002         /* interrupts off in ring 3 */

        .text
        .globl _start
_start:
        cli
        mov     $boot_stack, %esp
        call    probe_main
1:      hlt
        jmp     1b

/* Saves and restores what a kernel entry must: every general register and
 * the segment registers, with the kernel's data segments loaded. */
        .macro  SAVE_ALL
        push    %ds
        push    %es
        push    %fs
        push    %gs
        pusha
        mov     $KERNEL_DS, %dx
        mov     %dx, %ds
        mov     %dx, %es
        .endm
        .macro  RESTORE_ALL
        popa
        pop     %gs
        pop     %fs
        pop     %es
        pop     %ds
        .endm

/* void run_in_user(void (*body)(void), unsigned stack_top): runs body in
 * ring 3 on that stack; it comes back through int $0x81. */
        .globl run_in_user
run_in_user:
        push    %ebp
        push    %ebx
        push    %esi
        push    %edi
        mov     %esp, kernel_sp
        mov     20(%esp), %eax
        mov     %eax, user_body
        mov     24(%esp), %ecx
        mov     $USER_DS, %ax
        mov     %ax, %ds
        mov     %ax, %es
        mov     %ax, %fs
        mov     %ax, %gs
        pushl   $USER_DS
        push    %ecx
        pushl   user_flags
        pushl   $USER_CS
        pushl   $in_user
        iret
in_user:
        call    *user_body
        int     $0x81

        .globl back_from_user
back_from_user:
        mov     $KERNEL_DS, %ax
        mov     %ax, %ds
        mov     %ax, %es
        mov     %ax, %fs
        mov     %ax, %gs
        mov     kernel_sp, %esp
        pop     %edi
        pop     %esi
        pop     %ebx
        pop     %ebp
        ret

/* The cheapest system call: the entry saves everything, checks the number
 * and calls the table's function, whose result becomes the caller's eax. */
        .globl call_entry
call_entry:
        SAVE_ALL
        cmp     $CALLS, %eax
        jae     1f
        push    %esp
        call    *call_table(,%eax,4)
        add     $4, %esp
        mov     %eax, 28(%esp)
1:      RESTORE_ALL
        iret

/* A page fault from ring 3 that the handler answers by mapping the page. */
        .globl fault_entry
fault_entry:
        SAVE_ALL
        mov     %cr2, %eax
        push    %eax
        call    map_page
        add     $4, %esp
        RESTORE_ALL
        add     $4, %esp            /* the error code */
        iret

/* A process switch on a system call: the saved state stays on the kernel
 * stack, the stack pointer goes into the running task's record, and the
 * next task's stack, stack top (for the next entry) and page directory
 * come in. struct task { sp; stack_top; pgdir; next; } */
        .globl switch_entry
switch_entry:
        SAVE_ALL
        mov     running, %ebx
        mov     %esp, 0(%ebx)
        mov     12(%ebx), %ebx
        mov     %ebx, running
        mov     0(%ebx), %esp
        mov     4(%ebx), %eax
        mov     %eax, tss+4             /* the task state's esp0 */
        mov     8(%ebx), %eax
        mov     %cr3, %ecx
        cmp     %eax, %ecx
        je      1f
        mov     %eax, %cr3
1:      RESTORE_ALL
        iret

/* Exceptions nobody expects: the vector goes to the C side, which says so
 * and ends the run. */
        .macro  TRAP n
        .globl  trap\n
trap\n:
        push    $\n
        jmp     unexpected_trap
        .endm
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,15,16,17,18,19
        TRAP    \n
        .endr
unexpected_trap:
        mov     $KERNEL_DS, %ax
        mov     %ax, %ds
        mov     %ax, %es
        call    trap_seen
1:      hlt
        jmp     1b

        .section .data
        .globl  trap_entries
trap_entries:
        .long   trap0, trap1, trap2, trap3, trap4, trap5, trap6, trap7, trap8, trap9
        .long   trap10, trap11, trap12, trap13, 0, trap15, trap16, trap17, trap18, trap19
        .text

/* The callee-saved registers a timed loop uses, around it. */
        .macro  SAVE_CALLER
        push    %ebp
        push    %ebx
        push    %esi
        push    %edi
        .endm
        .macro  RETURN_TO_CALLER
        pop     %edi
        pop     %esi
        pop     %ebx
        pop     %ebp
        ret
        .endm

/* Start and end of a timed stretch. */
        .macro  CLOCK_START
        rdtsc
        mov     %eax, %esi
        mov     %edx, %edi
        .endm
        .macro  CLOCK_END
        rdtsc
        sub     %esi, %eax
        sbb     %edi, %edx
        .endm

/* u64 time_calls(unsigned n, unsigned nr): n system calls of number nr,
 * three instructions of loop each; u64 time_loop(unsigned n, unsigned nr):
 * the same loop without the call. */
        .macro  CALL_LOOP name, call:vararg
        .globl  \name
\name:
        SAVE_CALLER
        mov     20(%esp), %ecx
        mov     24(%esp), %ebp
        CLOCK_START
1:      mov     %ebp, %eax
        \call
        dec     %ecx
        jnz     1b
        CLOCK_END
        RETURN_TO_CALLER
        .endm
        CALL_LOOP time_calls, int $0x80
        CALL_LOOP time_loop

/* The second task of the switch: a system call, then again. */
        .globl other_task
other_task:
        int     $0x80
        jmp     other_task

/* u64 time_touch(void *base, unsigned pages): one dword written in each
 * page. */
        .globl time_touch
time_touch:
        SAVE_CALLER
        mov     20(%esp), %ebx
        mov     24(%esp), %ecx
        CLOCK_START
1:      movl    %ecx, (%ebx)
        add     $4096, %ebx
        dec     %ecx
        jnz     1b
        CLOCK_END
        RETURN_TO_CALLER

/* u64 time_copy(void *dst, const void *src, unsigned bytes, unsigned times,
 * int bytewise): the block copied that many times, by rep movsl or by a
 * plain loop of one byte load and store. */
        .globl time_copy
time_copy:
        SAVE_CALLER
        rdtsc
        push    %edx
        push    %eax
        mov     40(%esp), %ebp           /* times */
        cmpl    $0, 44(%esp)
        jne     2f
1:      mov     28(%esp), %edi
        mov     32(%esp), %esi
        mov     36(%esp), %ecx
        shr     $2, %ecx
        cld
        rep movsl
        dec     %ebp
        jnz     1b
        jmp     4f
2:      mov     28(%esp), %edi
        mov     32(%esp), %esi
        mov     36(%esp), %ecx
3:      movb    (%esi), %al
        movb    %al, (%edi)
        inc     %esi
        inc     %edi
        dec     %ecx
        jnz     3b
        dec     %ebp
        jnz     2b
4:      rdtsc
        pop     %ecx
        pop     %ebx
        sub     %ecx, %eax
        sbb     %ebx, %edx
        RETURN_TO_CALLER

        .section .note.GNU-stack, "", @progbits
