// Memory type range registers: giving a physical range a memory type
// (0 uncachable, 1 write-combining, 4 write-through, 5 write-protect,
// 6 write-back) on every processor, with a use count per register.
#pragma once

// The register number, or a negative error. May sleep.
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, char increment);
// reg -1 finds the register by base and size. The register number, or a
// negative error. May sleep.
int mtrr_del(int reg, unsigned long base, unsigned long size);
// Start-up: the boot processor before the others start, then each
// secondary processor as it starts.
void mtrr_init_boot_cpu();
void mtrr_init_secondary_cpu();
