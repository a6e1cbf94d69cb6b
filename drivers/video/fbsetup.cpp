// The "video=" boot option: scroll-back size, console-to-frame-buffer map,
// the consoles the frame-buffer console takes over, and which built-in
// drivers start first, with which options, or not at all.
#include "fbdrivers.h"

#include <vemox/init_entries.h>
#include <vemox/kernel.h>
#include <vemox/string.h>

fb_driver fb_drivers[] = {
    {"vesa", vesafb_init, vesafb_setup},
};
const int num_fb_drivers = sizeof(fb_drivers) / sizeof(fb_drivers[0]);

int (*pref_init_funcs[FB_MAX])();
int num_pref_init_funcs;

int first_fb_vc = 0;
int last_fb_vc = FB_NUM_CONSOLES - 1;
int fbcon_is_default = 1;

namespace {

bool starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

// Clamp a 1-based console number into the 0-based range the console tables hold.
int console_index(unsigned long n)
{
    if (n < 1)
        return 0;
    if (n > unsigned(FB_NUM_CONSOLES))
        return FB_NUM_CONSOLES - 1;
    return int(n) - 1;
}

void make_preferred(fb_driver* d, char* options)
{
    pref_init_funcs[num_pref_init_funcs++] = d->init;
    d->init = nullptr;
    if (d->setup)
        d->setup(options);
}

} // namespace

void video_setup(char* options, int*)
{
    if (!options || !*options)
        return;

    if (starts_with(options, "scrollback:")) {
        options += 11;
        if (*options) {
            fbcon_softback_size = int(simple_strtoul(options, &options, 0));
            if (*options == 'k' || *options == 'K') {
                fbcon_softback_size *= 1024;
                options++;
            }
            if (*options != ',')
                return;
            options++;
        }
    }

    if (starts_with(options, "map:")) {
        options += 4;
        int len = 0;
        while (options[len] >= '0' && options[len] <= '9')
            len++;
        if (len) {
            for (int i = 0; i < FB_NUM_CONSOLES; i++)
                con2fb_map[i] = char((options[i % len] - '0') % FB_MAX);
        }
        return;
    }

    if (starts_with(options, "vc:")) {
        options += 3;
        if (*options)
            first_fb_vc = console_index(simple_strtoul(options, &options, 10));
        // The separator is consumed whatever it is, but never the end of the text.
        if (*options && *options++ == '-')
            last_fb_vc = console_index(simple_strtoul(options, &options, 10));
        fbcon_is_default = 0;
    }

    if (num_pref_init_funcs == FB_MAX)
        return;
    for (int i = 0; i < num_fb_drivers; i++) {
        fb_driver* d = &fb_drivers[i];
        size_t len = strlen(d->name);
        if (strncmp(options, d->name, len) || options[len] != ':')
            continue;
        if (!strncmp(options + len + 1, "off", 3))
            d->init = nullptr;
        else if (d->init)
            make_preferred(d, options + len + 1);
        return;
    }
    for (int i = 0; i < num_fb_drivers; i++) {
        if (fb_drivers[i].init && fb_drivers[i].setup) {
            make_preferred(&fb_drivers[i], options);
            return;
        }
    }
}
