// The keyboard-table ioctls (vt_keytab.cpp), called by vt_ioctl.
#pragma once
#include <vemox/kd.h>
#include <vemox/keyboard.h>

struct kbd_state;

int vt_get_kbentry(kbd_state* kbd, kbentry* user);
int vt_set_kbentry(kbd_state* kbd, const kbentry* user);
int vt_get_func_string(kbsentry* user);
int vt_set_func_string(const kbsentry* user);
// Replaces function-key string i by text (kernel memory).
int kbd_set_func_string(unsigned i, const char* text);
int vt_get_diacrs(kbdiacrs* user);
int vt_set_diacrs(const kbdiacrs* user);
