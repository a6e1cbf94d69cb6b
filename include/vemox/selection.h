// The selection of screen text and its paste, the screen-memory devices
// and the console control ioctl.
#pragma once
#include <vemox/types.h>

struct tty_struct;

// The console holding the selection.
extern int sel_cons;

// Sets the selection from the 10-byte request behind the subcode byte at
// arg (user memory when from_user, else kernel memory).
int set_selection(unsigned long arg, tty_struct* tty, int from_user);
// Types the selected text into the terminal.
int paste_selection(tty_struct* tty);
// Loads the word-character table from the 32 bytes at arg + 4.
int sel_loadlut(unsigned long arg);
// The console control ioctl 0x541C.
int tiocvemox(tty_struct* tty, unsigned long arg);
// Registers the screen-memory devices (major 7).
int vcs_init();
