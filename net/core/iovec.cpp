// I/O vectors: checking a user's vector and copying between vectors and
// kernel buffers, with or without a running checksum.
//
// The copies to and from user memory may sleep on page faults: callers
// hold no spin lock.
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

// Mode 0 (sending) copies the name in; mode 1 (receiving) only points the
// message at the kernel buffer. Returns the total length.
int verify_iovec(msghdr* m, iovec* iov, char* address, int mode)
{
    if (m->msg_namelen) {
        if (mode == 0) {
            if (int err = move_addr_to_kernel(m->msg_name, m->msg_namelen, address); err < 0)
                return err;
        }
        m->msg_name = address;
    } else {
        m->msg_name = nullptr;
    }

    if (copy_from_user(iov, m->msg_iov, m->msg_iovlen * sizeof(iovec)))
        return -EFAULT;
    m->msg_iov = iov;

    // Every partial sum must stay a non-negative int, so that the total
    // cannot wrap past what a call may move.
    int len = 0;
    for (unsigned int i = 0; i < m->msg_iovlen; i++) {
        len = (int)((unsigned)len + (unsigned)iov[i].iov_len);
        if (len < 0)
            return -EMSGSIZE;
    }
    return len;
}

namespace {

// Walks the vector for len bytes, handing each non-empty piece to copy
// (element base, kernel data, count) and consuming the vector; a non-zero
// result of copy stops the walk with -EFAULT.
template <typename Copy>
int walk_iovec(iovec* iov, unsigned char* kdata, int len, Copy copy)
{
    for (; len > 0; iov++) {
        if (iov->iov_len) {
            int n = len < iov->iov_len ? len : iov->iov_len;
            if (copy(iov->iov_base, kdata, n))
                return -EFAULT;
            kdata += n;
            len -= n;
            iov->iov_len -= n;
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        }
    }
    return 0;
}

}  // namespace

int memcpy_toiovec(iovec* iov, unsigned char* kdata, int len)
{
    return walk_iovec(iov, kdata, len, [](void* base, unsigned char* k, int n) { return copy_to_user(base, k, n); });
}

void memcpy_tokerneliovec(iovec* iov, unsigned char* kdata, int len)
{
    walk_iovec(iov, kdata, len, [](void* base, unsigned char* k, int n) {
        memcpy(base, k, n);
        return 0;
    });
}

int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len)
{
    return walk_iovec(iov, kdata, len,
                      [](void* base, unsigned char* k, int n) { return copy_from_user(k, base, n); });
}

int memcpy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, int len)
{
    while (offset >= iov->iov_len) {
        offset -= iov->iov_len;
        iov++;
    }
    while (len > 0) {
        auto* base = static_cast<const char*>(iov->iov_base) + offset;
        int copy = len < iov->iov_len - offset ? len : iov->iov_len - offset;
        offset = 0;
        if (copy_from_user(kdata, base, copy))
            return -EFAULT;
        len -= copy;
        kdata += copy;
        iov++;
    }
    return 0;
}

// The checksum is added in whole 4-byte words of the destination: an
// element that ends inside a word leaves its last bytes held back until the
// next element completes the word.
int csum_partial_copy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, unsigned int len,
                                   int* csump)
{
    u32 csum = *csump;
    int partial_cnt = 0;

    while (offset >= iov->iov_len) {
        offset -= iov->iov_len;
        iov++;
    }

    while (len > 0) {
        auto* base = static_cast<const unsigned char*>(iov->iov_base) + offset;
        unsigned int copy = iov->iov_len - offset;
        if (copy > len)
            copy = len;
        offset = 0;
        iov++;

        // Complete a word held back from the previous element.
        if (partial_cnt) {
            int par_len = 4 - partial_cnt;
            if ((unsigned)par_len > copy) {
                // Still not a whole word: hold the bytes back too.
                if (copy_from_user(kdata, base, copy))
                    goto out_fault;
                kdata += copy;
                len -= copy;
                partial_cnt += copy;
                continue;
            }
            if (copy_from_user(kdata, base, par_len))
                goto out_fault;
            csum = csum_partial(kdata - partial_cnt, 4, csum);
            base += par_len;
            copy -= par_len;
            len -= par_len;
            kdata += par_len;
            partial_cnt = 0;
        }

        if (len > copy) {
            // More data follows: a trailing part word waits for it.
            partial_cnt = copy % 4;
            if (partial_cnt) {
                copy -= partial_cnt;
                if (copy_from_user(kdata + copy, base + copy, partial_cnt))
                    goto out_fault;
            }
        }

        // A block copy and then a sum of the kernel's copy: cheaper than
        // summing word by word with a fault check on every load, and the
        // sum is of exactly the bytes that were kept.
        if (copy) {
            if (copy_from_user(kdata, base, copy))
                goto out_fault;
            csum = csum_partial(kdata, copy, csum);
        }
        len -= copy + partial_cnt;
        kdata += copy + partial_cnt;
    }
    if (partial_cnt)
        csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
    *csump = csum;
    return 0;

out_fault:
    return -EFAULT;
}
