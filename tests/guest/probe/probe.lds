/* The boot probe stands in for a kernel image: a flat binary whose first
 * byte, at physical 1 MB, is its entry. The check pattern comes last so that
 * the image is large enough for the loader's copy to overlap itself. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(startup_32)

SECTIONS
{
    . = 0x100000;
    .text : {
        KEEP(*(.text.head))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : {
        *(.data .data.*)
        KEEP(*(.entry_state))
    }
    .pattern : {
        pattern_start = .;
        KEEP(*(.pattern))
        pattern_end = .;
    }
    image_end = .;
    .bss : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
    }
    _end = .;
    /DISCARD/ : { *(.note*) *(.eh_frame) *(.comment) *(.init_array) *(.ctors) }
}

ASSERT(startup_32 == 0x100000, "the probe is entered at its first byte")
