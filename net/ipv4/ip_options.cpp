// IPv4 header options: one parser for received headers and for options a
// user supplies, and the rewrites of sending, replying, fragmenting,
// source routing and forwarding.
//
// Received options are recorded in the buffer's control block as offsets
// from the header start; a user's record holds its option bytes behind
// its head, and its offsets count as if a 20-byte header preceded them.
//
// Locking: received datagrams are handled in the network bottom half, one
// buffer at a time; user records belong to their socket's caller.
#include <vemox/capability.h>
#include <vemox/icmp.h>
#include <vemox/ip.h>
#include <vemox/ip_fib.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/route.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/byteorder.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>
#include <uapi/route.h>
#include <uapi/time.h>

namespace {

constexpr int IPV4_HDR = sizeof(iphdr);

// The address a received datagram's options name this host by: its
// route's specific destination, or the header's destination unrouted.
u32 local_spec_dst(sk_buff* skb)
{
    rt_cache_entry* rt = skb_route(skb);
    return rt ? rt->rt_spec_dst : ip_hdr(skb)->daddr;
}

// Milliseconds since midnight universal time, in network order.
u32 ip_midnight_ms()
{
    timeval tv;
    do_gettimeofday(&tv);
    return htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000));
}

// The faulty byte of a record-route or timestamp option, or null: a
// second one, one shorter than its head of minlen bytes, or a pointer
// before its first slot.
u8* bad_slot_option(u8* optptr, u8 seen, int minlen)
{
    if (seen)
        return optptr;
    if (optptr[1] < minlen)
        return optptr + 1;
    if (optptr[2] < minlen + 1)
        return optptr + 2;
    return nullptr;
}

void param_problem(sk_buff* skb, int offset)
{
    icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)offset << 24));
}

}  // namespace

int ip_options_compile(ip_options* opt, sk_buff* skb)
{
    u8* iph;
    u8* optptr;
    u8* pp_ptr = nullptr;

    if (!opt) {
        opt = &IPCB(skb)->opt;
        memset(opt, 0, sizeof(*opt));
        iph = skb->network_hdr;
        opt->optlen = (u8)(ip_hdr(skb)->ihl * 4 - IPV4_HDR);
        optptr = iph + IPV4_HDR;
    } else {
        optptr = (opt->flags & IPOPT_HELD) ? opt->data : skb->network_hdr + IPV4_HDR;
        iph = optptr - IPV4_HDR;
    }

    for (int l = opt->optlen; l > 0;) {
        if (*optptr == IPOPT_END) {
            // Whatever follows the end of the list is cleared.
            for (optptr++, l--; l > 0; optptr++, l--)
                if (*optptr != IPOPT_END) {
                    *optptr = IPOPT_END;
                    opt->flags |= IPOPT_CHANGED;
                }
            break;
        }
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        // The length byte is read only when it is there.
        if (l < 2) {
            pp_ptr = optptr;
            break;
        }
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l) {
            pp_ptr = optptr;
            break;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (optlen < 3) {
                pp_ptr = optptr + 1;
                break;
            }
            if (optptr[2] < 4) {
                pp_ptr = optptr + 2;
                break;
            }
            if (opt->srr) {
                pp_ptr = optptr;
                break;
            }
            if (!skb) {
                // A user's route: its first address is the first hop, the
                // rest moves down; the last slot gets the destination when
                // the datagram is built.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    pp_ptr = optptr + 1;
                    break;
                }
                memcpy(&opt->faddr, &optptr[3], 4);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], optlen - 7);
            }
            if (optptr[0] == IPOPT_SSRR)
                opt->flags |= IPOPT_STRICT;
            else
                opt->flags &= ~IPOPT_STRICT;
            opt->srr = (u8)(optptr - iph);
            break;
        case IPOPT_RR:
            if ((pp_ptr = bad_slot_option(optptr, opt->rr, 3)))
                break;
            if (optptr[2] <= optlen) {
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    break;
                }
                if (skb) {
                    u32 spec = local_spec_dst(skb);
                    memcpy(&optptr[optptr[2] - 1], &spec, 4);
                    opt->flags |= IPOPT_CHANGED;
                }
                optptr[2] += 4;
                opt->flags |= IPOPT_RR_NEEDADDR;
            }
            opt->rr = (u8)(optptr - iph);
            break;
        case IPOPT_TIMESTAMP:
            if ((pp_ptr = bad_slot_option(optptr, opt->ts, 4)))
                break;
            if (optptr[2] <= optlen) {
                u8* timeptr = nullptr;
                if (optptr[2] + 3 > optlen) {
                    pp_ptr = optptr + 2;
                    break;
                }
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    opt->ts = (u8)(optptr - iph);
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->flags |= IPOPT_TS_NEEDTIME;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        break;
                    }
                    opt->ts = (u8)(optptr - iph);
                    if (skb) {
                        u32 spec = local_spec_dst(skb);
                        memcpy(&optptr[optptr[2] - 1], &spec, 4);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->flags |= IPOPT_TS_NEEDADDR | IPOPT_TS_NEEDTIME;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC: {
                    if (optptr[2] + 7 > optlen) {
                        pp_ptr = optptr + 2;
                        break;
                    }
                    opt->ts = (u8)(optptr - iph);
                    u32 addr;
                    memcpy(&addr, &optptr[optptr[2] - 1], 4);
                    // Another host's turn: left to it.
                    if (inet_addr_type(addr) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    opt->flags |= IPOPT_TS_NEEDTIME;
                    optptr[2] += 8;
                    break;
                }
                default:
                    if (!skb && !capable(CAP_NET_RAW))
                        pp_ptr = optptr + 3;
                    break;
                }
                if (pp_ptr)
                    break;
                if (timeptr) {
                    u32 ms = ip_midnight_ms();
                    memcpy(timeptr, &ms, 4);
                    opt->flags |= IPOPT_CHANGED;
                }
            } else {
                // Full: count the hosts that found no room.
                unsigned overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    pp_ptr = optptr + 3;
                    break;
                }
                opt->ts = (u8)(optptr - iph);
                if (skb) {
                    optptr[3] = (u8)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->flags |= IPOPT_CHANGED;
                }
            }
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                pp_ptr = optptr + 1;
                break;
            }
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (u8)(optptr - iph);
            break;
        default:
            if (!skb && !capable(CAP_NET_RAW))
                pp_ptr = optptr;
            break;
        }
        if (pp_ptr)
            break;
        l -= optlen;
        optptr += optlen;
    }

    if (!pp_ptr)
        return 0;
    if (skb)
        param_problem(skb, (int)(pp_ptr - iph));
    return -EINVAL;
}

int ip_options_get(ip_options** optp, const void* data, int optlen, bool user)
{
    // More than a header can carry is not a set of options (and would
    // overflow the length byte once padded).
    if (optlen < 0 || optlen > IP_OPTIONS_MAX)
        return -EINVAL;
    auto* opt = static_cast<ip_options*>(kmalloc(sizeof(ip_options) + ((optlen + 3) & ~3), GFP_KERNEL));
    if (!opt)
        return -ENOMEM;
    memset(opt, 0, sizeof(ip_options));
    if (optlen) {
        if (user) {
            if (copy_from_user(opt->data, data, optlen)) {
                kfree(opt);
                return -EFAULT;
            }
        } else {
            memcpy(opt->data, data, optlen);
        }
    }
    while (optlen & 3)
        opt->data[optlen++] = IPOPT_END;
    opt->optlen = (u8)optlen;
    opt->flags = IPOPT_USER | IPOPT_HELD;
    if (optlen && ip_options_compile(opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    *optp = opt;
    return 0;
}

void ip_options_build(sk_buff* skb, ip_options* opt, u32 daddr, rt_cache_entry* rt, int is_frag)
{
    u8* iph = skb->network_hdr;

    memcpy(&IPCB(skb)->opt, opt, sizeof(ip_options));
    memcpy(iph + IPV4_HDR, opt->data, opt->optlen);
    opt = &IPCB(skb)->opt;
    opt->flags &= ~IPOPT_HELD;

    if (opt->srr)
        memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);

    if (!is_frag) {
        if (opt->flags & IPOPT_RR_NEEDADDR)
            ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, rt);
        if (opt->flags & IPOPT_TS_NEEDADDR)
            ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, rt);
        if (opt->flags & IPOPT_TS_NEEDTIME) {
            u32 ms = ip_midnight_ms();
            memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &ms, 4);
        }
        return;
    }
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
        opt->rr = 0;
        opt->flags &= ~IPOPT_RR_NEEDADDR;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
        opt->ts = 0;
        opt->flags &= ~(IPOPT_TS_NEEDADDR | IPOPT_TS_NEEDTIME);
    }
}

int ip_options_echo(ip_options* dopt, sk_buff* skb)
{
    ip_options* sopt = &IPCB(skb)->opt;
    memset(dopt, 0, sizeof(ip_options));
    dopt->flags = IPOPT_HELD;
    if (!sopt->optlen)
        return 0;

    const u8* sptr = skb->network_hdr;
    u8* dptr = dopt->data;
    u32 daddr = local_spec_dst(skb);

    if (sopt->rr) {
        int optlen = sptr[sopt->rr + 1];
        int soffset = sptr[sopt->rr + 2];
        dopt->rr = (u8)(dopt->optlen + IPV4_HDR);
        memcpy(dptr, sptr + sopt->rr, optlen);
        if ((sopt->flags & IPOPT_RR_NEEDADDR) && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            dptr[2] = (u8)(soffset + 4);
            dopt->flags |= IPOPT_RR_NEEDADDR;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->ts) {
        int optlen = sptr[sopt->ts + 1];
        int soffset = sptr[sopt->ts + 2];
        dopt->ts = (u8)(dopt->optlen + IPV4_HDR);
        memcpy(dptr, sptr + sopt->ts, optlen);
        if (soffset <= optlen) {
            if (sopt->flags & IPOPT_TS_NEEDADDR) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->flags |= IPOPT_TS_NEEDADDR;
                soffset += 4;
            }
            if (sopt->flags & IPOPT_TS_NEEDTIME) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->flags |= IPOPT_TS_NEEDTIME;
                    soffset += 4;
                } else {
                    dopt->flags &= ~IPOPT_TS_NEEDTIME;
                    if (soffset + 8 <= optlen) {
                        u32 addr;
                        memcpy(&addr, dptr + soffset - 1, 4);
                        if (inet_addr_type(addr) != RTN_LOCAL) {
                            dopt->flags |= IPOPT_TS_NEEDTIME;
                            soffset += 8;
                        }
                    }
                }
            }
            dptr[2] = (u8)soffset;
        }
        dptr += optlen;
        dopt->optlen = (u8)(dopt->optlen + optlen);
    }
    if (sopt->srr) {
        // The addresses passed, a1 (nearest the sender) to am, come back
        // reversed: am is the reply's first hop.
        const u8* start = sptr + sopt->srr;
        int optlen = start[1];
        int soffset = start[2];
        if (soffset > optlen)
            soffset = optlen + 1;
        soffset -= 4;
        if (soffset > 3) {
            u32 faddr;
            memcpy(&faddr, &start[soffset - 1], 4);
            int doffset = 4;
            for (soffset -= 4; soffset > 3; soffset -= 4, doffset += 4)
                memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
            // The sender itself is not a hop back to it.
            if (memcmp(&ip_hdr(skb)->saddr, &start[soffset + 3], 4) == 0)
                doffset -= 4;
            if (doffset > 3) {
                memcpy(&dptr[doffset - 1], &daddr, 4);
                dopt->faddr = faddr;
                dptr[0] = start[0];
                dptr[1] = (u8)(doffset + 3);
                dptr[2] = 4;
                dptr += doffset + 3;
                dopt->srr = (u8)(dopt->optlen + IPV4_HDR);
                dopt->optlen = (u8)(dopt->optlen + doffset + 3);
                dopt->flags |= sopt->flags & IPOPT_STRICT;
            }
        }
    }
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

void ip_options_undo(ip_options* opt)
{
    if (opt->srr) {
        u8* optptr = opt->data + opt->srr - IPV4_HDR;
        memmove(optptr + 7, optptr + 3, optptr[1] - 7);
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    if (opt->flags & IPOPT_RR_NEEDADDR) {
        u8* optptr = opt->data + opt->rr - IPV4_HDR;
        optptr[2] -= 4;
        memset(&optptr[optptr[2] - 1], 0, 4);
    }
    if (opt->ts) {
        u8* optptr = opt->data + opt->ts - IPV4_HDR;
        if (opt->flags & IPOPT_TS_NEEDTIME) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->flags & IPOPT_TS_NEEDADDR) {
            optptr[2] -= 4;
            memset(&optptr[optptr[2] - 1], 0, 4);
        }
    }
}

void ip_options_fragment(sk_buff* skb)
{
    u8* optptr = skb->network_hdr + IPV4_HDR;
    ip_options* opt = &IPCB(skb)->opt;

    for (int l = opt->optlen; l > 0;) {
        if (*optptr == IPOPT_END)
            break;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            break;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            break;
        if (!IPOPT_COPIED(*optptr))
            memset(optptr, IPOPT_NOOP, optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->flags &= ~(IPOPT_RR_NEEDADDR | IPOPT_TS_NEEDADDR | IPOPT_TS_NEEDTIME);
}

int ip_options_rcv_srr(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;
    if (!opt->srr)
        return 0;
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;

    iphdr* iph = ip_hdr(skb);
    u8* optptr = skb->network_hdr + opt->srr;
    rt_cache_entry* rt = skb_route(skb);

    if (rt->rt_type == RTN_UNICAST) {
        if (!(opt->flags & IPOPT_STRICT))
            return 0;
        param_problem(skb, 16);
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    int srrspace = optptr[1];
    int srrptr = optptr[2];
    for (; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            param_problem(skb, opt->srr + 2);
            return -EINVAL;
        }
        u32 nexthop;
        memcpy(&nexthop, &optptr[srrptr - 1], 4);

        rt = skb_route(skb);
        skb->dst = nullptr;
        int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        rt_cache_entry* rt2 = skb_route(skb);
        if (err || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            if (rt2)
                dst_release(&rt2->u);
            skb->dst = &rt->u;
            return -EINVAL;
        }
        dst_release(&rt->u);
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // Another of our own addresses: consumed at once.
        memcpy(&iph->daddr, &optptr[srrptr - 1], 4);
        opt->flags |= IPOPT_CHANGED;
    }
    if (srrptr <= srrspace)
        opt->flags |= IPOPT_SRR_HIT | IPOPT_CHANGED;
    return 0;
}

void ip_forward_options(sk_buff* skb)
{
    ip_options* opt = &IPCB(skb)->opt;
    u8* raw = skb->network_hdr;
    rt_cache_entry* rt = skb_route(skb);

    if (opt->flags & IPOPT_RR_NEEDADDR) {
        u8* optptr = raw + opt->rr;
        ip_rt_get_source(&optptr[optptr[2] - 5], rt);
        opt->flags |= IPOPT_CHANGED;
    }
    if (opt->flags & IPOPT_SRR_HIT) {
        u8* optptr = raw + opt->srr;
        int srrspace = optptr[1];
        int srrptr = optptr[2];
        for (; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            if (memcmp(&rt->rt_dst, &optptr[srrptr - 1], 4) == 0)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->flags |= IPOPT_CHANGED;
            ip_rt_get_source(&optptr[srrptr - 1], rt);
            ip_hdr(skb)->daddr = rt->rt_dst;
            optptr[2] = (u8)(srrptr + 4);
        } else {
            printk("<2>ip_forward(): Argh! Destination lost!\n");
        }
        if (opt->flags & IPOPT_TS_NEEDADDR) {
            optptr = raw + opt->ts;
            ip_rt_get_source(&optptr[optptr[2] - 9], rt);
            opt->flags |= IPOPT_CHANGED;
        }
    }
    if (opt->flags & IPOPT_CHANGED) {
        opt->flags &= ~IPOPT_CHANGED;
        ip_send_check(ip_hdr(skb));
    }
}
