// Hashing and comparing names for the name cache: exact or
// case-insensitive, and for Joliet volumes ignoring trailing dots.
#include "isofs.h"
#include <vemox/ctype.h>
#include <vemox/string.h>

namespace {

// The length of a name without its trailing dots.
unsigned int without_dots(const unsigned char* name, unsigned int len)
{
    while (len && name[len - 1] == '.')
        len--;
    return len;
}

int isofs_hash_common(hashed_name* q, int ms)
{
    unsigned int len = q->len;
    if (ms)
        len = without_dots(q->name, len);
    q->hash = full_name_hash(q->name, len);
    return 0;
}

int isofs_hashi_common(hashed_name* q, int ms)
{
    unsigned int len = q->len;
    if (ms)
        len = without_dots(q->name, len);
    unsigned int hash = 0;
    for (unsigned int k = 0; k < len; k++)
        hash = name_hash_step(hash, tolower(q->name[k]));
    q->hash = hash;
    return 0;
}

int isofs_cmp_common(hashed_name* a, hashed_name* b, int ms, bool caseless)
{
    unsigned int alen = a->len, blen = b->len;
    if (ms) {
        alen = without_dots(a->name, alen);
        blen = without_dots(b->name, blen);
    }
    if (alen != blen)
        return 1;
    const char* x = reinterpret_cast<const char*>(a->name);
    const char* y = reinterpret_cast<const char*>(b->name);
    return (caseless ? strnicmp(x, y, alen) : strncmp(x, y, alen)) ? 1 : 0;
}

}  // namespace

extern "C" {

int isofs_hash(dentry*, hashed_name* q) { return isofs_hash_common(q, 0); }
int isofs_hashi(dentry*, hashed_name* q) { return isofs_hashi_common(q, 0); }
int isofs_hash_ms(dentry*, hashed_name* q) { return isofs_hash_common(q, 1); }
int isofs_hashi_ms(dentry*, hashed_name* q) { return isofs_hashi_common(q, 1); }
int isofs_cmp(dentry*, hashed_name* a, hashed_name* b) { return isofs_cmp_common(a, b, 0, false); }
int isofs_cmpi(dentry*, hashed_name* a, hashed_name* b) { return isofs_cmp_common(a, b, 0, true); }
int isofs_cmp_ms(dentry*, hashed_name* a, hashed_name* b) { return isofs_cmp_common(a, b, 1, false); }
int isofs_cmpi_ms(dentry*, hashed_name* a, hashed_name* b) { return isofs_cmp_common(a, b, 1, true); }

dentry_operations isofs_dentry_ops[4] = {
    {nullptr, isofs_hash, isofs_cmp, nullptr, nullptr, nullptr},
    {nullptr, isofs_hashi, isofs_cmpi, nullptr, nullptr, nullptr},
    {nullptr, isofs_hash_ms, isofs_cmp_ms, nullptr, nullptr, nullptr},
    {nullptr, isofs_hashi_ms, isofs_cmpi_ms, nullptr, nullptr, nullptr},
};

}  // extern "C"
