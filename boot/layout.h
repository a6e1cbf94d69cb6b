// Fixed addresses of the hand-over, shared by the C++ code and entry.S.
#pragma once

// Where the kernel image goes and where it is entered (its first byte).
#define BOOT_KERNEL_DEST 0x100000
// The page the last steps run from: the final kernel copy may overwrite the
// loader itself (it is linked at 1 MB, where QEMU puts modules right after
// it), so the copy loop and the descriptor table live here instead, below
// the boot page and clear of the BIOS data area and page 0x2000.
#define BOOT_LOW_BASE 0x7000
#define BOOT_LOW_SIZE 0x1000
// The stack the kernel is entered with: valid, below the boot page.
#define BOOT_ENTRY_STACK 0x90000
// Nothing but the boot parameter page may be written from here to 1 MB.
#define BOOT_AREA_START 0x90000
#define BOOT_AREA_END 0x100000

// Selectors of the descriptor table the kernel is entered with.
#define BOOT_CS 0x10
#define BOOT_DS 0x18
