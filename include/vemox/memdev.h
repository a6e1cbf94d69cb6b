// Character major 1 (memory, ports, null, zero, full, random) and the
// start-up of the character devices.
#pragma once
#include <vemox/fs.h>

// Starts the character-device families: the memory major, the entropy
// pool, the terminals and the miscellaneous major. 0.
int chr_dev_init();
// Open of major 1: installs the minor's operations and runs their open.
int memory_open(inode* i, file* f);
// The operations of a minor of major 1, or null for an unused minor.
file_operations* memory_minor_fops(unsigned minor);
// Registers the raw block-device major (drivers/tty/raw.cpp).
void raw_init();
