// The LAN coprocessor board's data path: transmit commands built from
// socket buffers, the receive rings handed up to the network core, the
// interrupt handler that retires commands and frames, and the multicast
// and promiscuous set-up.
#include "elnic.h"
#include <vemox/etherdevice.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/io.h>
#include <asm/system.h>

extern "C" int i596_debug;

namespace elnic {

namespace {

// A configuration change made while the configure command was queued: the
// chip may have read the block already, so it is sent again once retired.
bool config_changed_while_queued;
// Likewise a new multicast list while the set-up command is still on the
// list: linking it a second time would tie the list into a loop.
bool mc_changed_while_queued;

bool on_cmd_list(i596_shared_area* lp, const i596_cmd* cmd)
{
    for (i596_cmd* c = lp->cmd_head; c != cmd_none(); c = c->v_next)
        if (c == cmd)
            return true;
    return false;
}

// A frame shorter than the minimum goes out padded with zeros: the tail of
// its own buffer is cleared when there is room, else it moves to a zeroed
// buffer of its own. Null when no buffer is left.
sk_buff* pad_short(sk_buff* skb)
{
    if (skb->len >= ETH_ZLEN)
        return skb;
    u32 pad = ETH_ZLEN - skb->len;
    if (u32(skb->end - skb->tail) >= pad) {
        memset(skb->tail, 0, pad);
        return skb;
    }
    sk_buff* n = alloc_skb(ETH_ZLEN, GFP_ATOMIC);
    if (!n)
        return nullptr;
    u8* d = skb_put(n, skb->len);
    memcpy(d, skb->data, skb->len);
    memset(n->tail, 0, pad);
    n->dev = skb->dev;
    return n;
}

void count_tx_errors(netdevice_stats* st, u16 status)
{
    st->tx_errors++;
    if (status & 0x0020)
        st->collisions++;
    if (!(status & 0x0040))
        st->tx_heartbeat_errors++;
    if (status & 0x0400)
        st->tx_carrier_errors++;
    if (status & 0x0800)
        st->collisions++;
    if (status & 0x1000)
        st->tx_aborted_errors++;
}

void count_rx_errors(netdevice_stats* st, u16 status)
{
    st->rx_errors++;
    if (status & 0x0001)
        st->collisions++;
    if (status & 0x0080)
        st->rx_length_errors++;
    if (status & 0x0100)
        st->rx_over_errors++;
    if (status & 0x0200)
        st->rx_fifo_errors++;
    if (status & 0x0400)
        st->rx_frame_errors++;
    if (status & 0x0800)
        st->rx_crc_errors++;
    if (status & 0x1000)
        st->rx_length_errors++;
}

// Hands one good frame of the RBD's buffer up; false when it was dropped.
bool rx_frame(netdevice* dev, i596_shared_area* lp, i596_rbd* rbd, u32 pkt_len)
{
    sk_buff* skb;
    if (int(pkt_len) > rx_copybreak) {
        sk_buff* newskb = alloc_skb(RX_SKB_SIZE, GFP_ATOMIC);
        if (!newskb) {
            skb = nullptr;
        } else {
            skb_reserve(newskb, RX_SKB_RESERVE);
            newskb->dev = dev;
            skb = rbd->skb;
            skb_put(skb, pkt_len);
            rbd->skb = newskb;
            rbd->v_data = newskb->data;
            rbd->b_data = bus(newskb->data);
        }
    } else {
        skb = alloc_skb(pkt_len + RX_SKB_RESERVE + 2, GFP_ATOMIC);
        if (skb) {
            skb_reserve(skb, RX_SKB_RESERVE + 2);
            memcpy(skb_put(skb, pkt_len), rbd->v_data, pkt_len);
        }
    }
    if (!skb) {
        printk("%s: i596_rx Memory squeeze, dropping packet.\n", dev->name);
        lp->stats.rx_dropped++;
        return false;
    }
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    netif_rx(skb);
    lp->stats.rx_packets++;
    lp->stats.rx_bytes += pkt_len;
    return true;
}

}  // namespace

void print_eth(const u8* add, const char* str)
{
    printk("i596 0x%p, ", add);
    for (int i = 0; i < 6; i++)
        printk(" %02X", add[i + 6]);
    printk(" -->");
    for (int i = 0; i < 6; i++)
        printk(" %02X", add[i]);
    printk(" %02X%02X, %s\n", add[12], add[13], str);
}

void i596_rx(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    int frames = 0;

    if (i596_debug & 0x2000)
        printk("i596_rx(), rfd_head %p, rbd_head %p\n", lp->rfd_head, lp->rbd_head);
    while (lp->rfd_head->stat & STAT_C) {
        i596_rfd* rfd = lp->rfd_head;
        i596_rbd* rbd = nullptr;
        if (rfd->rbd != I596_NULL) {
            if (rfd->rbd == lp->rbd_head->b_addr)
                rbd = lp->rbd_head;
            else
                printk("%s: rbd chain broken!\n", dev->name);
        }
        if (i596_debug & 0x2000)
            printk("  rfd %p, rfd.rbd %p, rfd.stat %04x\n", rfd, reinterpret_cast<void*>(rfd->rbd), rfd->stat);

        u16 stat = rfd->stat;
        u16 count = rbd ? rbd->count : 0;
        u32 pkt_len = count & RBD_COUNT;
        // A frame must lie whole in one buffer: one spread over several
        // RBDs, or a count beyond the buffer, is taken as an error.
        bool whole = rbd && (count & RBD_EOF) && pkt_len <= PKT_BUF_SZ;
        if (rbd && (stat & STAT_OK) && whole) {
            if (i596_debug & 0x800)
                print_eth(rbd->v_data, "received");
            frames++;
            rx_frame(dev, lp, rbd, pkt_len);
        } else {
            if (i596_debug & 0x8)
                printk("%s: Error, rfd.stat = 0x%04x\n", dev->name, stat);
            count_rx_errors(&lp->stats, stat);
            if ((stat & STAT_OK) && rbd && !whole)
                lp->stats.rx_length_errors++;
        }

        // Give back every RBD the frame used.
        if (rbd) {
            for (int n = 0; n < RX_RING_SIZE && (lp->rbd_head->count & RBD_USED); n++) {
                i596_rbd* used = lp->rbd_head;
                u16 c = used->count;
                used->count = 0;
                lp->rbd_head = used->v_next;
                if (c & RBD_EOF)
                    break;
            }
        }

        rfd->rbd = I596_NULL;
        rfd->stat = 0;
        rfd->cmd = CMD_EOL | CMD_FLEX;
        rfd->count = 0;
        rfd->v_prev->cmd = CMD_FLEX;
        lp->scb.rfd = rfd->b_next;
        lp->rfd_head = rfd->v_next;
    }
    if (i596_debug & 0x2000)
        printk("frames %d\n", frames);
}

int i596_start_xmit(sk_buff* skb, netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);

    if (dev->tbusy) {
        unsigned long tickssofar = jiffies - dev->last_tx_time;
        if (tickssofar < 5)
            return 1;
        if (i596_debug & 0x4)
            printk("%s: transmit timed out, status resetting.\n", dev->name);
        lp->stats.tx_errors++;
        if (lp->last_restart == lp->stats.tx_packets) {
            if (i596_debug & 0x4)
                printk("%s: Resetting board.\n", dev->name);
            i596_reset(dev, lp, int(dev->io_base));
        } else {
            if (i596_debug & 0x4)
                printk("%s: Kicking board.\n", dev->name);
            lp->scb.command = CUC_START | RX_START;
            ca(dev);
            lp->last_restart = lp->stats.tx_packets;
        }
        dev->tbusy = 0;
        dev->last_tx_time = u32(jiffies);
    }

    if (i596_debug & 0x400)
        printk("%s: i596_start_xmit(%x,%x) called\n", dev->name, skb->len,
               unsigned(reinterpret_cast<unsigned long>(skb->data)));

    if (test_and_set_bit(0, &dev->tbusy)) {
        // Taken without sending: it is freed and counted, not kept.
        printk("%s: Transmitter access conflict.\n", dev->name);
        skb_free(skb);
        lp->stats.tx_dropped++;
        return 0;
    }

    u32 length = skb->len < ETH_ZLEN ? ETH_ZLEN : skb->len;
    dev->last_tx_time = u32(jiffies);
    tx_cmd* tx = &lp->tx_cmds[lp->next_tx_cmd];
    i596_tbd* tbd = &lp->tbds[lp->next_tx_cmd];
    sk_buff* padded = nullptr;

    if (tx->cmd.command) {
        if (i596_debug & 0x8)
            printk("%s: xmit ring full, dropping packet.\n", dev->name);
        lp->stats.tx_dropped++;
        skb_free(skb);
    } else if (!(padded = pad_short(skb))) {
        lp->stats.tx_dropped++;
        skb_free(skb);
    } else {
        if (padded != skb)
            skb_free(skb);
        skb = padded;
        if (++lp->next_tx_cmd == TX_RING_SIZE)
            lp->next_tx_cmd = 0;
        tx->tbd = bus(tbd);
        tx->size = 0;
        tx->pad = 0;
        tx->skb = skb;
        tx->cmd.command = CMD_FLEX | CmdTx;
        tbd->pad = 0;
        tbd->size = u16(RBD_EOF | length);
        tbd->next = I596_NULL;
        tbd->data = bus(skb->data);
        if (i596_debug & 0x1000)
            print_eth(skb->data, "tx-queued");
        i596_add_cmd(dev, &tx->cmd);
        lp->stats.tx_packets++;
        lp->stats.tx_bytes += length;
    }
    dev->tbusy = 0;
    return 0;
}

void i596_interrupt(int irqno, void* dev_id, register_frame*)
{
    auto* dev = static_cast<netdevice*>(dev_id);
    if (!dev) {
        printk("i596_interrupt(): irq %d for unknown device.\n", irqno);
        return;
    }
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    if (dev->interrupt)
        printk("%s: Re-entering the interrupt handler.\n", dev->name);
    dev->interrupt = 1;

    wait_cmd(dev, lp, 100, "i596 interrupt, timeout");
    u16 status = lp->scb.status;
    if (i596_debug & 0x4000)
        printk("%s: i596 interrupt, IRQ %d, status %4.4x.\n", dev->name, irqno, status);
    u16 ack_cmd = status & ACK_MASK;

    if (status & (STAT_CX | STAT_CNA)) {
        if ((i596_debug & 0x4000) && (status & STAT_CX))
            printk("%s: i596 interrupt completed command.\n", dev->name);
        if ((i596_debug & 0x4000) && (status & STAT_CNA))
            printk("%s: i596 interrupt command unit inactive %x.\n", dev->name, status & 0x0700);

        while (lp->cmd_head != cmd_none() && (lp->cmd_head->status & STAT_C)) {
            i596_cmd* ptr = lp->cmd_head;
            if (i596_debug & 0x200)
                printk("cmd_head->status = %04x, ->command = %04x\n", ptr->status, ptr->command);
            lp->cmd_head = ptr->v_next;
            lp->cmd_backlog--;
            switch (ptr->command & 0x7) {
            case CmdTx: {
                auto* tx = reinterpret_cast<tx_cmd*>(ptr);
                if (!(ptr->status & STAT_OK))
                    count_tx_errors(&lp->stats, ptr->status);
                else if (i596_debug & 0x1000)
                    print_eth(tx->skb->data, "tx-done");
                skb_free(tx->skb);
                tx->skb = nullptr;
                ptr->command = 0;  // the slot is free
                break;
            }
            case CmdConfigure:
                ptr->command = 0;  // no configure change pending
                break;
            case CmdTDR: {
                u32 st = reinterpret_cast<i596_tdr_cmd*>(ptr)->status;
                if (st & 0x8000) {
                    if (i596_debug & 0xffff)
                        printk("%s: link ok.\n", dev->name);
                } else {
                    if (st & 0x4000)
                        printk("%s: Transceiver problem.\n", dev->name);
                    if (st & 0x2000)
                        printk("%s: Termination problem.\n", dev->name);
                    if (st & 0x1000)
                        printk("%s: Short circuit.\n", dev->name);
                    if (i596_debug & 0x20)
                        printk("%s: Time %d.\n", dev->name, int(st & 0x07ff));
                }
                break;
            }
            default:
                break;
            }
            ptr->v_next = cmd_none();
            ptr->b_next = I596_NULL;
            lp->last_cmd = u32(jiffies);
        }

        for (i596_cmd* ptr = lp->cmd_head; ptr != cmd_none() && ptr != lp->cmd_tail; ptr = ptr->v_next)
            ptr->command &= 0x1fff;
        if (lp->cmd_head != cmd_none()) {
            lp->scb.cmd = bus(&lp->cmd_head->status);
            if (dev->start)
                ack_cmd |= CUC_START;
        }
    }

    if (status & (STAT_FR | STAT_RNR)) {
        if ((i596_debug & 0x4000) && (status & STAT_FR))
            printk("%s: i596 interrupt received a frame.\n", dev->name);
        i596_rx(dev);
        if ((status & STAT_RNR) && dev->start) {
            if (i596_debug & 0x8)
                printk("%s: i596 interrupt receive unit inactive, status 0x%x\n", dev->name, status);
            lp->stats.rx_errors++;
            lp->stats.rx_fifo_errors++;
            rebuild_rx_bufs(dev);
            ack_cmd |= RX_START;
        }
    }

    wait_cmd(dev, lp, 100, "i596 interrupt, timeout");
    lp->scb.command = ack_cmd;
    u16 ioaddr = u16(dev->io_base);
    inb(ioaddr + CLEAR_OFFSET);
    outb(4, ioaddr + ACCEPT_OFFSET);
    ca(dev);
    // Queued only now, so that the command unit is started once.
    if (config_changed_while_queued && !lp->cf_cmd.cmd.command && dev->start) {
        config_changed_while_queued = false;
        lp->cf_cmd.cmd.command = CmdConfigure;
        i596_add_cmd(dev, &lp->cf_cmd.cmd);
    }
    if (mc_changed_while_queued && !on_cmd_list(lp, &lp->mc_cmd.cmd) && dev->start) {
        mc_changed_while_queued = false;
        i596_add_cmd(dev, &lp->mc_cmd.cmd);
    }
    if (i596_debug & 0x4000)
        printk("%s: exiting interrupt.\n", dev->name);
    dev->interrupt = 0;
}

void set_multicast_list(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    u8* config = lp->cf_cmd.i596_config;
    bool changed = false;

    if (i596_debug & 0x10)
        printk("%s: set multicast list, %d entries, promisc %s, allmulti %s\n", dev->name, dev->mc_count,
               (dev->flags & IFF_PROMISC) ? "ON" : "OFF", (dev->flags & IFF_ALLMULTI) ? "ON" : "OFF");

    if ((dev->flags & IFF_PROMISC) && !(config[8] & 0x01)) {
        config[8] |= 0x01;
        changed = true;
    }
    if (!(dev->flags & IFF_PROMISC) && (config[8] & 0x01)) {
        config[8] &= ~0x01;
        changed = true;
    }
    if ((dev->flags & IFF_ALLMULTI) && (config[11] & 0x20)) {
        config[11] &= ~0x20;
        changed = true;
    }
    if (!(dev->flags & IFF_ALLMULTI) && !(config[11] & 0x20)) {
        config[11] |= 0x20;
        changed = true;
    }
    if (changed) {
        if (lp->cf_cmd.cmd.command) {
            printk("%s: config change request already queued\n", dev->name);
            config_changed_while_queued = true;
        } else {
            lp->cf_cmd.cmd.command = CmdConfigure;
            i596_add_cmd(dev, &lp->cf_cmd.cmd);
        }
    }

    int cnt = dev->mc_count;
    if (cnt > MAX_MC_CNT) {
        cnt = MAX_MC_CNT;
        printk("%s: Only %d multicast addresses supported", dev->name, cnt);
    }
    if (dev->mc_count > 0) {
        i596_mc_cmd* cmd = &lp->mc_cmd;
        cmd->cmd.command = CmdMulticastList;
        cmd->mc_cnt = u16(cnt * 6);
        u8* cp = cmd->mc_addrs;
        dev_mc_entry* dmi = dev->mc_list;
        for (int i = 0; i < cnt && dmi; i++, cp += 6, dmi = dmi->dmi_next) {
            memcpy(cp, dmi->dmi_addr, 6);
            if (i596_debug > 1 && (i596_debug & 0x10))
                printk("%s: Adding address %02x:%02x:%02x:%02x:%02x:%02x\n", dev->name, cp[0], cp[1], cp[2],
                       cp[3], cp[4], cp[5]);
        }
        unsigned long flags;
        local_irq_save(flags);
        if (on_cmd_list(lp, &cmd->cmd))
            mc_changed_while_queued = true;
        else
            i596_add_cmd(dev, &cmd->cmd);
        local_irq_restore(flags);
    }
}

}  // namespace elnic
