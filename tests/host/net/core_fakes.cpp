// What the protocol socket core calls of the socket layer, for the tests
// that do not link the socket layer itself.
#include "net_fakes.h"
#include <asm/uaccess.h>

int sock_wake_async(socket*, int, int)
{
    netfake::wake_asyncs++;
    return 0;
}

family_ops* net_families[NPROTO];

// The socket layer's address copy, as verify_iovec uses it.
int move_addr_to_kernel(void* uaddr, int ulen, void* kaddr)
{
    if ((unsigned)ulen > (unsigned)MAX_SOCK_ADDR)
        return -EINVAL;
    if (ulen && copy_from_user(kaddr, uaddr, ulen))
        return -EFAULT;
    return 0;
}
