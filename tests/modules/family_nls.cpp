// A character set: "family_nls" maps every byte to itself plus 0x100 (so
// that a lookup through the registry is seen to reach this table), is found
// by name while registered, and is gone from the registry after it.
#include <vemox/module.h>
#include <vemox/kernel.h>
#include <vemox/nls.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(register_nls);
VERSIONED(unregister_nls);
VERSIONED(load_nls);
VERSIONED(unload_nls);
VERSIONED(find_nls);
VERSIONED(printk);

extern "C" {
int vemox_module_init();
void vemox_module_cleanup();
}

namespace {

int uni2char(unsigned char hi, unsigned char lo, unsigned char* out, int boundlen, int* outlen)
{
    if (boundlen <= 0 || hi != 1)
        return -EINVAL;
    out[0] = lo;
    *outlen = 1;
    return 0;
}

int char2uni(unsigned char* raw, int* offset, unsigned char* uni1, unsigned char* uni2)
{
    *uni1 = raw[*offset];
    *uni2 = 1;
    (*offset)++;
    return 0;
}

void no_count() {}

nls_charset table = {"family_nls", uni2char, char2uni, no_count, no_count, nullptr};

}  // namespace

int vemox_module_init()
{
    int err = register_nls(&table);
    if (err)
        return err;
    // Found by name, and converting through this table.
    nls_charset* found = load_nls("family_nls");
    unsigned char raw[1] = {'A'}, lo = 0, hi = 0, back = 0;
    int offset = 0, outlen = 0;
    bool works = found == &table && !found->char2uni(raw, &offset, &lo, &hi) && lo == 'A' && hi == 1 &&
                 !found->uni2char(hi, lo, &back, 1, &outlen) && back == 'A' && outlen == 1;
    if (found)
        unload_nls(found);
    // A second registration of the same table is refused.
    works = works && register_nls(&table) == -EBUSY;
    if (!works) {
        printk("family_nls: the registered table is not the one found\n");
        unregister_nls(&table);
        return -EINVAL;
    }
    printk("family_nls: registered\n");
    return 0;
}

void vemox_module_cleanup()
{
    unregister_nls(&table);
    if (find_nls("family_nls"))
        printk("family_nls: still registered after unregister_nls\n");
}
