/*
 * A scripted power-management firmware for the 32-bit protected-mode
 * interface: the loader copies this blob below 640 KB and describes it in
 * the boot page's APM record. The caller far-calls the entry with the code
 * selector whose base is the blob; its data selector is that selector +
 * 0x10 and has the same base, so every address here is an offset from the
 * blob's start. AX holds the function, BX and CX the inputs; the results
 * come back in AX, BX, CX, DX and SI, the carry set on error with the code
 * in AH.
 *
 * Status and events step through the script the loader wrote after the
 * code (records of six 16-bit words: op, a, b, c, d, e): op 1 sets the
 * power status (a AC/battery status, b battery flag/percent, c time),
 * op 2 is an event (a code, b information), op 3 answers "no event" a
 * times. Each "set power state" call is reported on the debug console
 * port; "off" ends the machine through the debug exit port.
 */
	.section .apm_stub, "ax"
	.code32
	.globl apm_stub_start, apm_stub_end, apm_stub_data
	.globl apm_stub_script, apm_stub_script_count

#define OFF(x) ((x) - apm_stub_start)
#define DEBUGCON 0xe9
#define DEBUG_EXIT 0xf4

apm_stub_start:
	pushl %ds
	pushl %edi
	pushl %ebp
	movl %cs, %edi
	addl $0x10, %edi
	movl %edi, %ds
	cmpw $0x5307, %ax
	je set_state
	cmpw $0x530a, %ax
	je get_status
	cmpw $0x530b, %ax
	je get_event
	cmpw $0x530e, %ax
	je driver_version
	cmpw $0x530f, %ax
	je engage
	movb $0x0c, %ah			/* function not supported */
fail:
	popl %ebp
	popl %edi
	popl %ds
	stc
	lret
done:
	popl %ebp
	popl %edi
	popl %ds
	clc
	lret

/* "APM 5307 bx=XXXX cx=XXXX" on the debug console. */
set_state:
	pushl %eax
	movl $OFF(msg_state), %esi
	call put_string
	movl %ebx, %eax
	call put_hex4
	movl $OFF(msg_cx), %esi
	call put_string
	movl %ecx, %eax
	call put_hex4
	movb $'\n', %al
	outb %al, $DEBUGCON
	popl %eax
	cmpw $3, %cx
	jne 1f
	movb $0x21, %al			/* QEMU exits with status 0x43 */
	outb %al, $DEBUG_EXIT
1:	xorl %eax, %eax
	jmp done

get_status:
	movzwl OFF(status_bx), %ebx
	movzwl OFF(status_cx), %ecx
	movzwl OFF(status_dx), %edx
	xorl %eax, %eax
	jmp done

driver_version:
	movl %ecx, %eax
	cmpw $0x0102, %ax
	jbe done
	movl $0x0102, %eax
	jmp done

engage:
	xorl %eax, %eax
	jmp done

get_event:
	movl OFF(script_index), %ebp
	cmpl OFF(apm_stub_script_count), %ebp
	jae no_event
	imull $12, %ebp, %edi
	addl $OFF(apm_stub_script), %edi
	movzwl (%edi), %esi
	cmpl $1, %esi
	je op_status
	cmpl $2, %esi
	je op_event
	cmpl $3, %esi
	je op_wait
	incl OFF(script_index)		/* unknown: skip */
	jmp get_event
op_status:
	movw 2(%edi), %si
	movw %si, OFF(status_bx)
	movw 4(%edi), %si
	movw %si, OFF(status_cx)
	movw 6(%edi), %si
	movw %si, OFF(status_dx)
	incl OFF(script_index)
	jmp get_event
op_event:
	movzwl 2(%edi), %ebx
	movzwl 4(%edi), %ecx
	incl OFF(script_index)
	xorl %eax, %eax
	jmp done
op_wait:
	movzwl 2(%edi), %esi
	cmpl OFF(wait_count), %esi
	jbe 1f
	incl OFF(wait_count)
	jmp no_event
1:	movl $0, OFF(wait_count)
	incl OFF(script_index)
	jmp get_event
no_event:
	movl $0x8000, %eax		/* no power-management events pending */
	jmp fail

/* Writes the NUL-terminated string at DS:ESI to the debug console. */
put_string:
	movb (%esi), %al
	testb %al, %al
	jz 1f
	outb %al, $DEBUGCON
	incl %esi
	jmp put_string
1:	ret

/* Writes AX as four hexadecimal digits. */
put_hex4:
	pushl %ecx
	movzwl %ax, %edx
	movl $4, %ecx
1:	movl %edx, %eax
	shrl $12, %eax
	andl $0xf, %eax
	cmpb $10, %al
	jb 2f
	addb $('a' - 10), %al
	jmp 3f
2:	addb $'0', %al
3:	outb %al, $DEBUGCON
	shll $4, %edx
	andl $0xffff, %edx
	decl %ecx
	jnz 1b
	popl %ecx
	ret

msg_state:
	.asciz "APM 5307 bx="
msg_cx:
	.asciz " cx="

	.balign 4
apm_stub_data:
status_bx:	.word 0x01ff		/* AC on line, battery status unknown */
status_cx:	.word 0xffff		/* battery flag and percent unknown */
status_dx:	.word 0xffff		/* time unknown */
	.word 0
script_index:	.long 0
wait_count:	.long 0
apm_stub_script_count:	.long 0
apm_stub_script:
	.fill 12 * 64, 1, 0
apm_stub_end:
