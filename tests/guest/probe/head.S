// Entry of the boot probe: record the machine state exactly as the loader
// handed it over, before anything changes it.
    .section .text.head, "ax"
    .globl startup_32
startup_32:
    movl %eax, entry_state + 0
    movl %ebx, entry_state + 4
    movl %ecx, entry_state + 8
    movl %edx, entry_state + 12
    movl %esi, entry_state + 16
    movl %edi, entry_state + 20
    movl %ebp, entry_state + 24
    movl %esp, entry_state + 28
    pushfl
    popl entry_state + 32
    movl %cr0, %eax
    movl %eax, entry_state + 36
    movw %cs, entry_state + 40
    movw %ds, entry_state + 42
    movw %es, entry_state + 44
    movw %fs, entry_state + 46
    movw %gs, entry_state + 48
    movw %ss, entry_state + 50
    sgdt entry_state + 52
    // Clear .bss as a kernel would, keeping what was just recorded.
    movl $__bss_start, %edi
    movl $_end, %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    cld
    rep stosb
    movl $probe_stack_top, %esp
    call probe_main
1:  cli
    hlt
    jmp 1b

// Interrupt handlers for the controller check: count, acknowledge, return.
    .text
    .globl irq_master_stub, irq_slave_stub, irq_other_stub
irq_master_stub:
    pushl %eax
    incl irq_master_count
    movb $0x20, %al
    outb %al, $0x20
    popl %eax
    iret
irq_slave_stub:
    pushl %eax
    incl irq_slave_count
    movb $0x0C, %al             // read RTC register C: acknowledges it
    outb %al, $0x70
    inb $0x71, %al
    movb $0x20, %al
    outb %al, $0xA0
    outb %al, $0x20
    popl %eax
    iret
irq_other_stub:
    pushl %eax
    incl irq_other_count
    movb $0x20, %al
    outb %al, $0xA0
    outb %al, $0x20
    popl %eax
    iret

    .section .pattern, "a"
    .incbin PATTERN_FILE

    .bss
    .align 16
    .space 8192
probe_stack_top:
