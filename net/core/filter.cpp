// The socket filter: the interpreter every receiver runs over a packet,
// the checker that a program passes once when it is attached, and the
// attach operation of socket option 26.
//
// Programs come from unprivileged users and run in bottom halves, so every
// offset is computed in 64 bits: a load near the top of the signed range
// must not wrap back into the buffer.
#include <vemox/filter.h>
#include <vemox/mm.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/sock.h>
#include <vemox/string.h>
#include <asm/softirq.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <vemox/export.h>

namespace {

// Instruction classes (low three bits of the code).
constexpr u16 CLASS_JMP = 0x05;
constexpr u16 CLASS_RET = 0x06;

inline u32 load_be(const u8* p, int size)
{
    switch (size) {
    case 4:
        return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
    case 2:
        return (u32)p[0] << 8 | p[1];
    default:
        return p[0];
    }
}

// The ancillary values; false for an unknown offset of the area.
bool load_ancillary(const sk_buff* skb, s64 k, u32* value)
{
    switch (k - SKF_AD_OFF) {
    case SKF_AD_PROTOCOL:
        *value = (u16)(skb->protocol >> 8 | skb->protocol << 8);
        return true;
    case SKF_AD_PKTTYPE:
        *value = skb->pkt_type;
        return true;
    case SKF_AD_IFINDEX:
        if (!skb->dev)
            return false;
        *value = skb->dev->ifindex;
        return true;
    default:
        return false;
    }
}

}  // namespace

// The address of a load of size bytes below the ancillary area: relative to
// the network or the link-layer header, wholly between head and tail; null
// otherwise.
static const u8* load_pointer(const sk_buff* skb, s64 k, int size)
{
    const unsigned char* base;
    if (k >= SKF_NET_OFF) {
        base = skb->network_hdr;
        k -= SKF_NET_OFF;
    } else if (k >= SKF_LL_OFF) {
        base = skb->link_hdr;
        k -= SKF_LL_OFF;
    } else {
        return nullptr;
    }
    if (!base)
        return nullptr;
    s64 from = (s64)(base - skb->head) + k;
    if (from < 0 || from + size > (s64)(skb->tail - skb->head))
        return nullptr;
    return skb->head + from;
}

// One packet load of size bytes at the signed offset k; false drops.
static bool load_packet(const sk_buff* skb, s32 k, int size, u32* value)
{
    s64 off = k;
    if (off >= 0) {
        if (off + size > (s64)skb->len)
            return false;
        *value = load_be(skb->data + off, size);
        return true;
    }
    if (off >= SKF_AD_OFF)
        return load_ancillary(skb, off, value);
    const u8* p = load_pointer(skb, off, size);
    if (!p)
        return false;
    *value = load_be(p, size);
    return true;
}

int sk_run_filter(sk_buff* skb, sock_filter* filter, int flen)
{
    u32 A = 0, X = 0;
    // Zeroed on every run: a program may return what it never stored, and
    // that must not be the bits an earlier caller left on this stack.
    u32 mem[BPF_MEMWORDS] = {};
    u32 value;

    for (u32 pc = 0; pc < (u32)flen; pc++) {
        const sock_filter* f = &filter[pc];
        u32 k = f->k;
        switch (f->code) {
        case 0x00: A = k; break;
        case 0x01: X = k; break;
        case 0x02: mem[k % BPF_MEMWORDS] = A; break;
        case 0x03: mem[k % BPF_MEMWORDS] = X; break;
        case 0x04: A += k; break;
        case 0x0c: A += X; break;
        case 0x14: A -= k; break;
        case 0x1c: A -= X; break;
        case 0x24: A *= k; break;
        case 0x2c: A *= X; break;
        case 0x34:
            if (k == 0)
                return 0;
            A /= k;
            break;
        case 0x3c:
            if (X == 0)
                return 0;
            A /= X;
            break;
        case 0x44: A |= k; break;
        case 0x4c: A |= X; break;
        case 0x54: A &= k; break;
        case 0x5c: A &= X; break;
        case 0x64: A <<= (k & 31); break;
        case 0x6c: A <<= (X & 31); break;
        case 0x74: A >>= (k & 31); break;
        case 0x7c: A >>= (X & 31); break;
        case 0x84: A = -A; break;
        case 0x05: {
            // Checked programs never jump past the end; an unchecked one
            // that does falls off it and drops.
            u64 next = (u64)pc + k;
            if (next >= (u64)flen)
                return 0;
            pc = (u32)next;
            break;
        }
        case 0x15: pc += (A == k) ? f->jt : f->jf; break;
        case 0x1d: pc += (A == X) ? f->jt : f->jf; break;
        case 0x25: pc += (A > k) ? f->jt : f->jf; break;
        case 0x2d: pc += (A > X) ? f->jt : f->jf; break;
        case 0x35: pc += (A >= k) ? f->jt : f->jf; break;
        case 0x3d: pc += (A >= X) ? f->jt : f->jf; break;
        case 0x45: pc += (A & k) ? f->jt : f->jf; break;
        case 0x4d: pc += (A & X) ? f->jt : f->jf; break;
        case 0x06: return (int)k;
        case 0x16: return (int)A;
        case 0x07: X = A; break;
        case 0x87: A = X; break;
        case 0x20:
        case 0x28:
        case 0x30:
        case 0x40:
        case 0x48:
        case 0x50: {
            int size = (f->code & 0x18) == 0x00 ? 4 : (f->code & 0x18) == 0x08 ? 2 : 1;
            // X + k wraps as a 32-bit signed offset; what it is compared
            // with is computed in 64 bits.
            s32 off = (s32)((f->code & 0x40) ? X + k : k);
            if (!load_packet(skb, off, size, &value))
                return 0;
            A = value;
            break;
        }
        case 0x60: A = mem[k % BPF_MEMWORDS]; break;
        case 0x61: X = mem[k % BPF_MEMWORDS]; break;
        case 0x80: A = skb->len; break;
        case 0x81: X = skb->len; break;
        case 0xb1:
            if (k >= skb->len)
                return 0;
            X = (skb->data[k] & 0xf) << 2;
            break;
        default:
            return 0;
        }
    }
    return 0;
}

int sk_chk_filter(sock_filter* filter, int flen)
{
    if (flen <= 0 || flen > BPF_MAXINSNS)
        return -EINVAL;
    for (int pc = 0; pc < flen; pc++) {
        const sock_filter* f = &filter[pc];
        if ((f->code & 7) == CLASS_JMP) {
            if ((f->code & 0xf0) == 0) {
                if (f->k >= (u32)(flen - pc - 1))
                    return -EINVAL;
            } else if (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen) {
                return -EINVAL;
            }
        }
        switch (f->code) {
        case 0x02:
        case 0x03:
        case 0x60:
        case 0x61:
            if (f->k >= (u32)BPF_MEMWORDS)
                return -EINVAL;
            break;
        default:
            break;
        }
    }
    return (filter[flen - 1].code & 7) == CLASS_RET ? 0 : -EINVAL;
}

void sk_filter_release(sock* sk, socket_filter* filter)
{
    int size = sk_filter_size(filter);
    atomic_sub(size, &sk->opt_alloc);
    if (atomic_dec_and_test(&filter->refcnt))
        kfree_s(filter, size);
}

int sk_attach_filter(sock_fprog* fprog, sock* sk)
{
    if (!fprog->filter || fprog->len > BPF_MAXINSNS)
        return -EINVAL;
    unsigned int fsize = sizeof(sock_filter) * fprog->len;
    auto* fp = static_cast<socket_filter*>(sock_kmalloc(sk, fsize + sizeof(socket_filter), GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    fp->len = fprog->len;
    if (copy_from_user(fp->insns, fprog->filter, fsize)) {
        sock_kfree_s(sk, fp, fsize + sizeof(socket_filter));
        return -EFAULT;
    }
    atomic_set(&fp->refcnt, 1);

    int err = sk_chk_filter(fp->insns, fp->len);
    if (err) {
        sk_filter_release(sk, fp);
        return err;
    }
    socket_filter* old = sk->filter;
    sk->filter = fp;
    // Bottom halves read the filter without a lock: the old program is
    // released only once none of them can still be running it.
    synchronize_bh();
    if (old)
        sk_filter_release(sk, old);
    return 0;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(sk_run_filter);
}  // namespace
