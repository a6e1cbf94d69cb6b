/* The stand-in loader, linked at 1 MB: QEMU puts the modules right after it.
 * Its own memory may be overwritten by the final kernel copy, which runs from
 * low memory (see entry.S). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100000;
    _loader_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.apm_stub) }
    .bss : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(4096);
    _loader_end = .;

    /DISCARD/ : { *(.note*) *(.eh_frame) *(.comment) *(.init_array) *(.ctors) }
}

ASSERT(_loader_start == 0x100000, "the loader must start at 1 MB")
