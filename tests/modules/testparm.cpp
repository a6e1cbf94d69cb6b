// The parameter test module: it declares one parameter of each type, some
// as arrays, and its start-up prints what the loader wrote into them, so
// that the module suite can compare that with what it gave modload, and the
// image it was built for.
#include <vemox/kernel.h>
#include <vemox/module.h>
#include "versions.h"

VERSIONED(printk);

[[gnu::section(".modinfo"), gnu::used]] static const char modinfo[] =
    "description=parameter test module\0"
    "parm_count=i\0parm_label=s\0parm_levels=1-4h\0parm_flag=b\0parm_big=l\0parm_names=2s";

// Not static: the loader finds a parameter's variable by its name, and the
// compiler must not fold a default that nothing in here changes.
extern "C" {
int count = 1;
const char* label = "none";
short levels[4] = {-1, -1, -1, -1};
unsigned char flag = 9;
long big;
const char* names[2] = {"a", "b"};
int vemox_module_init();
void vemox_module_cleanup();
}

int vemox_module_init()
{
    printk(KERN_INFO "testparm: count=%d label=%s levels=%d,%d,%d,%d flag=%u big=%ld names=%s,%s\n", count,
           label, levels[0], levels[1], levels[2], levels[3], flag, big, names[0], names[1]);
    // Which image's build this is: every image's object is on the root image.
    printk(KERN_INFO "testparm: built for " CONFIG_IMAGE_NAME "\n");
    return 0;
}

void vemox_module_cleanup() {}
