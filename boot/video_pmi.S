/*
 * The firmware's protected-mode interface for the emulator's standard VGA,
 * which has none of its own: the loader copies this table into the
 * adapter's firmware area and names it in the screen information. The
 * kernel calls the entries near, in its own code segment, through its
 * direct map of the copy, so everything here is position independent.
 *
 * Table: four 16-bit words (set window: none; set display start; set
 * primary palette; offset of the port list), then the port list ended by
 * 0xffff and an empty memory list (0xffff).
 *
 * Set display start: EAX 0x4f07, BL 0, CX/DX the low/high halves of the
 * start address in 4-byte units. It becomes a pixel column and row of the
 * display interface's current mode (its bits per pixel and virtual width).
 *
 * Set primary palette: EAX 0x4f09, BL 0, ECX entries, EDX first entry, EDI
 * the entries as blue, green, red, pad (6 bits each).
 *
 * Both return 0x004f in EAX; other registers may change.
 */
	.section .rodata.video_pmi, "a"
	.code32
	.globl video_pmi_start, video_pmi_end

#define OFF(x) ((x) - video_pmi_start)
#define DISPI_INDEX 0x1ce
#define DISPI_DATA 0x1cf

video_pmi_start:
	.word 0
	.word OFF(set_display_start)
	.word OFF(set_palette)
	.word OFF(ports)
ports:
	.word 0x1ce, 0x1cf, 0x3c8, 0x3c9, 0xffff
	.word 0xffff

set_display_start:
	pushl %ebx
	movzwl %cx, %ecx
	shll $16, %edx
	orl %edx, %ecx
	shll $2, %ecx			/* byte offset */
	movw $DISPI_INDEX, %dx
	movw $3, %ax			/* bits per pixel */
	outw %ax, %dx
	incw %dx
	inw %dx, %ax
	movzwl %ax, %ebx
	addl $7, %ebx
	shrl $3, %ebx			/* bytes per pixel */
	decw %dx
	movw $6, %ax			/* virtual width */
	outw %ax, %dx
	incw %dx
	inw %dx, %ax
	movzwl %ax, %eax
	mull %ebx			/* line length in bytes */
	testl %eax, %eax
	jz 1f
	xchgl %eax, %ecx		/* eax offset, ecx line */
	xorl %edx, %edx
	divl %ecx			/* eax row, edx byte in row */
	pushl %eax
	movl %edx, %eax
	xorl %edx, %edx
	divl %ebx			/* eax column */
	movl %eax, %ecx
	movw $DISPI_INDEX, %dx
	movw $8, %ax			/* x offset */
	outw %ax, %dx
	incw %dx
	movw %cx, %ax
	outw %ax, %dx
	decw %dx
	movw $9, %ax			/* y offset */
	outw %ax, %dx
	incw %dx
	popl %eax
	outw %ax, %dx
1:	popl %ebx
	movl $0x4f, %eax
	ret

set_palette:
	movl %edx, %eax
	movw $0x3c8, %dx
	outb %al, %dx
	incw %dx
	jecxz 2f
3:	movb 2(%edi), %al
	outb %al, %dx
	movb 1(%edi), %al
	outb %al, %dx
	movb (%edi), %al
	outb %al, %dx
	addl $4, %edi
	decl %ecx
	jnz 3b
2:	movl $0x4f, %eax
	ret
video_pmi_end:
