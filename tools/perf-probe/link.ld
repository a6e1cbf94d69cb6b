/* Loaded at 2 MB by QEMU's multiboot loader, the header first. */
ENTRY(_start)
SECTIONS
{
    . = 0x200000;
    .text : { *(.multiboot) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
