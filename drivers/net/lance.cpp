// The LANCE core: rings in a 16 KB area, controller start, transmit,
// receive and the interrupt handler, for every board that carries the
// controller (the board supplies register access, reset and the area).
#include "lance.h"
#include <vemox/etherdevice.h>
#include <vemox/guards.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/bitops.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include <uapi/errno.h>

using namespace lance;

namespace {

constexpr u32 ETH_ZLEN = 60;       // shortest frame on the wire, without its check sequence
constexpr u32 FCS_LEN = 4;
constexpr int TX_TIMEOUT = 15;     // ticks a transmission may stay pending

// A register is selected and then read or written in two steps; the
// interrupt handler on another processor must not slip in between.
spinlock_t reg_lock = SPIN_LOCK_UNLOCKED;

u16 reg_read(netdevice* dev, int reg)
{
    irq_spin_guard g(reg_lock);
    return lance_of(dev)->board->read_reg(dev, reg);
}

void reg_write(netdevice* dev, int reg, u16 value)
{
    irq_spin_guard g(reg_lock);
    lance_of(dev)->board->write_reg(dev, reg, value);
}

inline void barrier() { asm volatile("" : : : "memory"); }

// The controller changes the status byte behind the compiler's back.
u8 status(const desc* d) { return reinterpret_cast<const volatile u8*>(d)[3]; }

void set_status(desc* d, u8 st)
{
    barrier();
    reinterpret_cast<volatile u8*>(d)[3] = st;
}

u32 bus_addr(const lance_card* c, const void* p)
{
    return c->bus_base + u32(static_cast<const u8*>(p) - c->p.ram);
}

void set_addr(const lance_card* c, desc* d, const void* buf, u8 st)
{
    d->u = (bus_addr(c, buf) & 0x00FFFFFF) | (u32(st) << 24);
}

u16 current_mode(const netdevice* dev) { return (dev->flags & IFF_PROMISC) ? MODE_PROM : 0; }

// Hands a receive descriptor back to the controller.
void give_back(desc* rmd)
{
    rmd->blen = -s16(BUF_SIZE);
    rmd->mlen = 0;
    set_status(rmd, OWN);
}

// The 64-bit logical address filter: a frame to a group address passes
// when the bit named by the top 6 bits of the address's Ethernet CRC
// (reflected, as the controller computes it) is set. All groups open it
// fully; the boards without a filter leave it shut.
void group_filter(const netdevice* dev, const board* b, u32 laddr[2])
{
    laddr[0] = laddr[1] = 0;
    if (!b->group_filter)
        return;
    if (dev->flags & IFF_ALLMULTI) {
        laddr[0] = laddr[1] = ~0u;
        return;
    }
    for (const dev_mc_entry* m = dev->mc_list; m; m = m->dmi_next) {
        if (m->dmi_addrlen != ETH_ALEN)
            continue;
        u32 crc = ~0u;
        for (int i = 0; i < ETH_ALEN; i++) {
            crc ^= m->dmi_addr[i];
            for (int bit = 0; bit < 8; bit++)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        u32 slot = crc >> 26;
        laddr[slot >> 5] |= 1u << (slot & 31);
    }
}

void SK_set_multicast_list(netdevice* dev)
{
    // A controller that is not running stays stopped; open starts it with
    // the device's mode.
    if (!dev->start)
        return;
    if (SK_lance_init(dev, current_mode(dev)) == 0)
        dev->tbusy = 0;
}

}  // namespace

int lance_setup(netdevice* dev, const board* b, u8* ram, u32 bus_base)
{
    auto* c = static_cast<lance_card*>(kmalloc(sizeof(lance_card), GFP_KERNEL));
    if (!c) {
        printk("%s: ERROR - no memory for driver data!\n", dev->name);
        return -ENOMEM;
    }
    memset(c, 0, sizeof(*c));
    c->board = b;
    c->bus_base = bus_base;
    SK_priv& p = c->p;
    p.ram = ram;
    p.tmdhead = reinterpret_cast<desc*>(ram + TMD_RING);
    p.rmdhead = reinterpret_cast<desc*>(ram + RMD_RING);
    for (int i = 0; i < TMDNUM; i++)
        p.tmdbufs[i] = ram + TX_BUFS + i * BUF_SIZE;
    for (int i = 0; i < RMDNUM; i++)
        p.rmdbufs[i] = ram + RX_BUFS + i * BUF_SIZE;
    dev->priv = c;
    return 0;
}

void lance_install(netdevice* dev)
{
    dev->start_xmit = SK_send_packet;
    dev->get_stats = SK_get_stats;
    dev->set_multicast_list = SK_set_multicast_list;
    ether_setup(dev);
    // Without a programmed address filter there is no multicast reception.
    if (!lance_of(dev)->board->group_filter)
        dev->flags &= ~IFF_MULTICAST;
}

// Rebuilds both rings empty, writes the initialisation block and starts
// the controller. 0, or -1 when it never reports the block read.
int SK_lance_init(netdevice* dev, u16 mode)
{
    lance_card* c = lance_of(dev);
    SK_priv& p = c->p;
    c->board->reset(dev);

    for (int i = 0; i < TMDNUM; i++) {
        desc* tmd = p.tmdhead + i;
        set_addr(c, tmd, p.tmdbufs[i], STP | ENP);
        tmd->blen = 0;
        tmd->mlen = 0;
    }
    p.tmdnum = p.tmdlast = 0;
    c->tx_pending = 0;
    for (int i = 0; i < RMDNUM; i++) {
        desc* rmd = p.rmdhead + i;
        set_addr(c, rmd, p.rmdbufs[i], OWN);
        rmd->blen = -s16(BUF_SIZE);
        rmd->mlen = 0;
    }
    p.rmdnum = 0;

    auto* ib = reinterpret_cast<init_block*>(p.ram + INIT_BLOCK);
    ib->mode = mode;
    memcpy(ib->paddr, dev->hw_addr, ETH_ALEN);
    u32 filter[2];
    group_filter(dev, c->board, filter);
    memcpy(ib->laddr, filter, sizeof(filter));
    ib->rdra = (bus_addr(c, p.rmdhead) & 0x00FFFFFF) | RMDNUMMASK;
    ib->tdra = (bus_addr(c, p.tmdhead) & 0x00FFFFFF) | TMDNUMMASK;
    barrier();

    u32 ib_bus = bus_addr(c, ib);
    unsigned long flags;
    local_irq_save(flags);
    reg_write(dev, 3, CSR3_ACON);
    reg_write(dev, 1, u16(ib_bus & 0xFFFF));
    reg_write(dev, 2, u16((ib_bus >> 16) & 0xFF));
    reg_write(dev, 0, CSR0_INIT);
    local_irq_restore(flags);

    u16 csr0 = 0;
    for (int i = 0; i < 100; i++) {
        csr0 = reg_read(dev, 0);
        if (csr0 & CSR0_IDON) {
            reg_write(dev, 0, CSR0_IDON | CSR0_INEA | CSR0_STRT);
            return 0;
        }
    }
    printk("%s: can't init am7990, status: %04x init_block: %#08x\n", dev->name, csr0, ib_bus);
    return -1;
}

int SK_send_packet(sk_buff* skb, netdevice* dev)
{
    lance_card* c = lance_of(dev);
    SK_priv& p = c->p;

    if (dev->tbusy) {
        int tickssofar = int(jiffies - dev->last_tx_time);
        if (tickssofar < TX_TIMEOUT)
            return 1;
        printk("%s: xmitter timed out, try to restart!\n", dev->name);
        SK_lance_init(dev, current_mode(dev));
        dev->tbusy = 0;
        dev->last_tx_time = jiffies;
    }

    if (test_and_set_bit(0, &dev->tbusy)) {
        printk("%s: Transmitter access conflict.\n", dev->name);
        kfree_skb(skb);
        return 0;
    }

    u32 len = skb->len;
    if (len > BUF_SIZE) {
        // Larger than the buffer: it would run into the next one.
        p.stats.tx_errors++;
        kfree_skb(skb);
        dev->tbusy = 0;
        return 0;
    }

    desc* tmd = p.tmdhead + p.tmdnum;
    u8* buf = p.tmdbufs[p.tmdnum];
    memcpy(buf, skb->data, len);
    // The controller sends at least 60 bytes: the pad must not carry what
    // an earlier frame left in the buffer.
    if (len < ETH_ZLEN)
        memset(buf + len, 0, ETH_ZLEN - len);
    tmd->blen = -s16(len < ETH_ZLEN ? ETH_ZLEN : len);
    tmd->mlen = 0;
    c->tx_pending++;
    set_status(tmd, OWN | STP | ENP);
    reg_write(dev, 0, CSR0_TDMD | CSR0_INEA);
    dev->last_tx_time = jiffies;

    p.tmdnum = (p.tmdnum + 1) & (TMDNUM - 1);
    if (!(status(p.tmdhead + p.tmdnum) & OWN))
        dev->tbusy = 0;
    p.stats.tx_bytes += len;
    kfree_skb(skb);
    return 0;
}

void SK_interrupt(int irq, void* dev_id, register_frame*)
{
    auto* dev = static_cast<netdevice*>(dev_id);
    if (!dev) {
        printk("SK_interrupt(): IRQ %d for unknown device.\n", irq);
        return;
    }
    if (dev->interrupt)
        printk("%s: Re-entering the interrupt handler.\n", dev->name);

    u16 csr0 = reg_read(dev, 0);
    dev->interrupt = 1;
    // Acknowledge what was found, with interrupts from the controller off.
    reg_write(dev, 0, csr0 & CSR0_ACK_BITS);

    if (csr0 & CSR0_ERR) {
        printk("%s: error: %04x\n", dev->name, csr0);
        if (csr0 & CSR0_MISS)
            lance_of(dev)->p.stats.rx_dropped++;
    }
    if (csr0 & CSR0_RINT)
        SK_rxintr(dev);
    if (csr0 & CSR0_TINT)
        SK_txintr(dev);

    reg_write(dev, 0, CSR0_INEA);
    dev->interrupt = 0;
}

// Completes every transmit descriptor the controller has handed back.
void SK_txintr(netdevice* dev)
{
    lance_card* c = lance_of(dev);
    SK_priv& p = c->p;

    while (c->tx_pending > 0) {
        desc* tmd = p.tmdhead + p.tmdlast;
        u8 st = status(tmd);
        if (st & OWN)
            break;
        c->tx_pending--;
        p.tmdlast = (p.tmdlast + 1) & (TMDNUM - 1);

        if (st & ERR) {
            u16 err = tmd->mlen;
            printk("%s: TX error: %04x %04x\n", dev->name, st, err);
            if (err & TX_TDR)
                printk("%s: tdr-problems \n", dev->name);
            if (err & TX_RTRY)
                p.stats.tx_aborted_errors++;
            if (err & TX_LCOL)
                p.stats.tx_window_errors++;
            if (err & TX_LCAR)
                p.stats.tx_carrier_errors++;
            p.stats.tx_errors++;
            tmd->mlen = 0;
            if (err & TX_UFLO) {
                p.stats.tx_fifo_errors++;
                // The restart rebuilds the rings: nothing is pending after it.
                SK_lance_init(dev, current_mode(dev));
                break;
            }
        } else {
            // A frame that needed retries still went out.
            if (st & MORE)
                p.stats.collisions++;
            p.stats.tx_packets++;
        }
    }
    dev->tbusy = 0;
    mark_bh(NET_BH);
}

void SK_rxintr(netdevice* dev)
{
    SK_priv& p = lance_of(dev)->p;

    for (desc* rmd = p.rmdhead + p.rmdnum; !(status(rmd) & OWN); rmd = p.rmdhead + p.rmdnum) {
        u8 st = status(rmd);
        if ((st & (STP | ENP | ERR)) == (STP | ENP)) {
            // The message length counts the check sequence, which is not
            // frame data; a frame without a whole header, or longer than
            // the largest, is a length error.
            u32 len = rmd->mlen & 0x0FFF;
            if (len < ETH_HLEN + FCS_LEN || len > BUF_SIZE) {
                p.stats.rx_errors++;
                p.stats.rx_length_errors++;
                give_back(rmd);
            } else {
                len -= FCS_LEN;
                sk_buff* skb = alloc_skb(len + 2 + 16, GFP_ATOMIC);
                if (!skb) {
                    give_back(rmd);
                    printk("%s: Couldn't allocate sk_buff, deferring packet.\n", dev->name);
                    p.stats.rx_dropped++;
                    p.rmdnum = (p.rmdnum + 1) & (RMDNUM - 1);
                    break;
                }
                skb_reserve(skb, 16 + 2);  // the IP header lands on a 4-byte boundary
                skb->dev = dev;
                memcpy(skb_put(skb, len), p.rmdbufs[p.rmdnum], len);
                skb->protocol = eth_type_trans(skb, dev);
                netif_rx(skb);
                give_back(rmd);
                p.stats.rx_packets++;
                p.stats.rx_bytes += len;
            }
        } else if (st & ERR) {
            printk("%s: RX error: %04x\n", dev->name, st);
            p.stats.rx_errors++;
            if (st & FRAM)
                p.stats.rx_frame_errors++;
            if (st & CRC)
                p.stats.rx_crc_errors++;
            give_back(rmd);
        } else if (st & STP) {
            // The frame did not fit one buffer: its continuation follows.
            p.stats.rx_errors++;
            p.stats.rx_length_errors++;
            printk("%s: packet too long\n", dev->name);
            give_back(rmd);
        } else {
            // The rest of a frame already counted as too long.
            give_back(rmd);
        }
        p.rmdnum = (p.rmdnum + 1) & (RMDNUM - 1);
    }
}

int lance_start(netdevice* dev, u16 mode)
{
    if (SK_lance_init(dev, mode) != 0) {
        dev->start = 0;
        free_irq(dev->irq, dev);
        return -EAGAIN;
    }
    dev->tbusy = 0;
    dev->interrupt = 0;
    dev->start = 1;
    return 0;
}

void lance_stop(netdevice* dev)
{
    dev->tbusy = 1;
    dev->start = 0;
    printk("%s: Shutting %s down CSR0 %#06x\n", dev->name, lance_of(dev)->board->name, reg_read(dev, 0));
    reg_write(dev, 0, CSR0_STOP);
}

int SK_close(netdevice* dev)
{
    lance_stop(dev);
    free_irq(dev->irq, dev);
    return 0;
}

netdevice_stats* SK_get_stats(netdevice* dev) { return &lance_of(dev)->p.stats; }
