// The built-in frame buffer drivers and the order in which they start.
#pragma once

#include <vemox/fb.h>

struct fb_driver {
    const char* name;
    int (*init)();              // null: disabled, or moved to the preferred list
    int (*setup)(char* options);
};

extern fb_driver fb_drivers[];
extern const int num_fb_drivers;
// Init functions named on the boot line, run before the other built-in drivers.
extern int (*pref_init_funcs[FB_MAX])();
extern int num_pref_init_funcs;
