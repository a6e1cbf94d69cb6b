// Character major 10: small drivers with one minor each.
#pragma once
#include <vemox/fs.h>

constexpr int MISC_DYNAMIC_MINOR = 255;
constexpr int RTC_MINOR = 135;

struct misc_device {
    int minor;  // MISC_DYNAMIC_MINOR at registration asks for a free one
    const char* name;
    file_operations* fops;
    misc_device* next;  // both links null while not registered
    misc_device* prev;
};
static_assert(sizeof(misc_device) == 5 * sizeof(void*));

int misc_register(misc_device* misc);
int misc_deregister(misc_device* misc);
// The text of /proc/misc.
int misc_read_proc(char* page, char** start, off_t off, int count, int* eof, void* data);
// Start-up, called last by chr_dev_init: 0, or -5 without the major.
int misc_init();
