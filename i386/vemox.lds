/*
 * Layout of every kernel image. The image is linked at 0xC0100000 and loaded
 * at physical 0x100000; the head code and the fixed pages come first, then
 * text, data, the start-up-only sections that free_initmem hands back, the
 * idle task's block and the BSS. The assertions at the end hold what the
 * head code and the early start-up rely on.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(startup_32)

PAGE_OFFSET = 0xC0000000;

SECTIONS
{
    . = 0xC0100000;
    _text = .;
    .text : AT(ADDR(.text) - PAGE_OFFSET) {
        KEEP(*(.text.head))
        *(.text .text.*)
        *(.fixup)
    }
    _etext = .;

    . = ALIGN(16);
    __ex_table : AT(ADDR(__ex_table) - PAGE_OFFSET) {
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }
    __ksymtab : AT(ADDR(__ksymtab) - PAGE_OFFSET) {
        __start___ksymtab = .;
        KEEP(*(__ksymtab))
        __stop___ksymtab = .;
    }
    .rodata : AT(ADDR(.rodata) - PAGE_OFFSET) {
        *(.rodata .rodata.*)
        *(.kstrtab)
    }
    /* Self-tests; present only in the kernel-test image. */
    .selftests : AT(ADDR(.selftests) - PAGE_OFFSET) {
        __start_selftests = .;
        KEEP(*(.selftests))
        __stop_selftests = .;
    }

    . = ALIGN(4096);
    .data : AT(ADDR(.data) - PAGE_OFFSET) {
        *(.data .data.*)
        /* Global constructors are not allowed: there is nothing to run them. */
        __ctors_start = .;
        *(.init_array .init_array.* .ctors .ctors.*)
        __ctors_end = .;
    }
    _edata = .;

    /* Start-up-only code and data, released by free_initmem. */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : AT(ADDR(.init.text) - PAGE_OFFSET) { *(.init.text) }
    .init.data : AT(ADDR(.init.data) - PAGE_OFFSET) { *(.init.data) }
    . = ALIGN(4096);
    __init_end = .;

    /* The idle task's task record and kernel stack share one 8 KB block. */
    . = ALIGN(8192);
    .init_task.data : AT(ADDR(.init_task.data) - PAGE_OFFSET) { KEEP(*(.init_task.data)) }

    __bss_start = .;
    .bss : AT(ADDR(.bss) - PAGE_OFFSET) {
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(4);
    _end = .;

    /DISCARD/ : {
        *(.note*)
        *(.eh_frame*)
        *(.comment)
        *(.text.exit)
        *(.data.exit)
    }
}

ASSERT(startup_32 == 0xC0100000, "startup_32 must be the first byte of the image")
ASSERT(stext == 0xC0100000, "stext must be the image start")
ASSERT(swapper_pg_dir == 0xC0101000, "swapper_pg_dir must be at 0xC0101000")
ASSERT(pg0 == 0xC0102000, "pg0 must be at 0xC0102000")
ASSERT(empty_bad_page == 0xC0103000, "empty_bad_page must be at 0xC0103000")
ASSERT(empty_bad_page_table == 0xC0104000, "empty_bad_page_table must be at 0xC0104000")
ASSERT(empty_zero_page == 0xC0105000, "empty_zero_page must be at 0xC0105000")
ASSERT(__ctors_end == __ctors_start, "global constructors are not allowed in the kernel")
ASSERT(init_task_union % 8192 == 0, "the idle task block must be 8 KB aligned")
ASSERT(_end <= 0xC0380000, "the image must leave room below 4 MB for start-up allocations")
