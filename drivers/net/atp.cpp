// The pocket Ethernet adapter on a PC parallel port, driven four bits at a
// time: commands and nibbles go out on the data lines, nibbles come back on
// status lines 3-6, and the control lines strobe and gate the interrupt.
#include "atp.h"
#include "net_probes.h"
#include <vemox/etherdevice.h>
#include <vemox/interrupt.h>
#include <vemox/kernel.h>
#include <vemox/netdevice.h>
#include <vemox/skbuff.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/bitops.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/spinlock.h>
#include <asm/system.h>
#include <uapi/errno.h>

using namespace atp;

namespace {

constexpr u32 probe_ports[] = {0x378, 0x278, 0x3BC};
constexpr int TIMED_CHECKER = 25;  // ticks between station-address refreshes
constexpr int TX_TIMEOUT = 5;
constexpr u32 ETH_ZLEN = 60;

timer_list atp_timer;
netdevice* atp_timed_dev;
int num_tx_since_rx;  // transmissions since the last reception, for every adapter
int net_debug = 1;

// The nibble stream is one conversation: a frame being written, the
// interrupt handler and the checking timer must not interleave on it.
spinlock_t atp_lock = SPIN_LOCK_UNLOCKED;

atp_priv* priv_of(netdevice* dev) { return static_cast<atp_priv*>(dev->priv); }
u16 data_port(u32 ioaddr) { return u16(ioaddr + PAR_DATA); }
u16 status_port(u32 ioaddr) { return u16(ioaddr + PAR_STATUS); }
u16 control_port(u32 ioaddr) { return u16(ioaddr + PAR_CONTROL); }

// Modes 0-3: the control line strobes each nibble onto the status lines;
// the slower modes 0-1 give the high nibble one more read to settle.
u8 read_byte_strobed(u32 ioaddr, int high_reads)
{
    outb(Ctrl_LNibRead, control_port(ioaddr));
    inb(status_port(ioaddr));
    u8 low = (inb(status_port(ioaddr)) >> 3) & 0x0f;
    outb(Ctrl_HNibRead, control_port(ioaddr));
    u8 high = 0;
    for (int i = 0; i < high_reads; i++)
        high = inb(status_port(ioaddr));
    return u8(low | ((high << 1) & 0xf0));
}

// Modes 4-7: each nibble is addressed on the data lines; modes 6-7 let the
// lines settle with a read before each.
u8 read_byte_addressed(u32 ioaddr, bool settle)
{
    outb(RdAddr | MAR, data_port(ioaddr));
    if (settle)
        inb(status_port(ioaddr));
    u8 low = (inb(status_port(ioaddr)) >> 3) & 0x0f;
    outb(RdAddr | HNib | MAR, data_port(ioaddr));
    if (settle)
        inb(status_port(ioaddr));
    return u8(low | ((inb(status_port(ioaddr)) << 1) & 0xf0));
}

void write_station_address(netdevice* dev)
{
    for (int i = 0; i < 6; i++)
        write_reg_byte(dev->io_base, PAR0 + i, dev->hw_addr[i]);
}

void restore_interrupt_mask(u32 ioaddr)
{
    write_reg(ioaddr, IMR, ISR_RxOK | ISR_TxErr | ISR_TxOK);
    write_reg_high(ioaddr, IMR, ISRh_RxErr);
}

int net_open(netdevice* dev)
{
    if (request_irq(dev->irq, net_interrupt, 0, "ATP", dev))
        return -EAGAIN;
    hardware_init(dev);
    dev->start = 1;
    return 0;
}

int net_close(netdevice* dev)
{
    u32 ioaddr = dev->io_base;
    dev->tbusy = 1;
    dev->start = 0;
    // The receive filter stays recorded, so that the next open restores it.
    write_reg_high(ioaddr, CMR2, CMR2h_OFF);
    outb(0x00, control_port(ioaddr));
    free_irq(dev->irq, dev);
    // Left in reset, the adapter passes the printer through.
    write_reg_high(ioaddr, CMR1, CMR1h_RESET);
    return 0;
}

netdevice_stats* net_get_stats(netdevice* dev) { return &priv_of(dev)->stats; }

void set_multicast_list(netdevice* dev)
{
    atp_priv* lp = priv_of(dev);
    // The adapter has no multicast filter: any membership means everything.
    if (dev->mc_count > 0 || dev->mc_list || (dev->flags & (IFF_ALLMULTI | IFF_PROMISC))) {
        dev->flags |= IFF_PROMISC;
        lp->addr_mode = CMR2h_PROMISC;
    } else {
        lp->addr_mode = CMR2h_Normal;
    }
    unsigned long flags;
    spin_lock_irqsave(&atp_lock, flags);
    write_reg_high(dev->io_base, CMR2, lp->addr_mode);
    spin_unlock_irqrestore(&atp_lock, flags);
}

int atp_probe1(netdevice* dev, u32 ioaddr)
{
    outb(0xff, data_port(ioaddr));
    u8 saved_ctrl_reg = inb(control_port(ioaddr));
    outb(Ctrl_SelData, control_port(ioaddr));
    write_reg_high(ioaddr, CMR1, CMR1h_RESET);
    udelay(100);
    if ((read_nibble(ioaddr, CMR1) & 0x78) != 0x08 || (read_nibble(ioaddr, CMR2_h) & 0x78) != 0x10) {
        outb(saved_ctrl_reg, control_port(ioaddr));
        return 1;
    }

    write_reg_byte(ioaddr, CMR2, 0x01);  // interrupt output on
    write_reg_high(ioaddr, CMR1, CMR1h_RxTxEnable);
    // The line cannot be detected: the port's usual one.
    dev->irq = ioaddr == 0x378 ? 7 : 5;
    write_reg_high(ioaddr, CMR1, CMR1h_TxRxOFF);
    write_reg(ioaddr, CMR2, CMR2_NULL);
    dev->io_base = ioaddr;
    get_node_ID(dev);

    printk("%s: Pocket adapter found at %#3lx, IRQ %d, SAPROM %02X:%02X:%02X:%02X:%02X:%02X.\n",
           dev->name, static_cast<unsigned long>(ioaddr), dev->irq, dev->hw_addr[0], dev->hw_addr[1],
           dev->hw_addr[2], dev->hw_addr[3], dev->hw_addr[4], dev->hw_addr[5]);
    write_reg_high(ioaddr, CMR1, CMR1h_RESET);
    if (net_debug)
        printk("atp: parallel-port pocket adapter driver\n");

    ether_setup(dev);
    auto* lp = static_cast<atp_priv*>(kmalloc(sizeof(atp_priv), GFP_KERNEL));
    if (!lp)
        return -ENOMEM;
    memset(lp, 0, sizeof(*lp));
    lp->addr_mode = CMR2h_Normal;
    dev->priv = lp;

    dev->media_port = (dev->mem_start & 0xf) ? u8(dev->mem_start & 7) : 4;
    if (dev->mem_end & 0xf)
        net_debug = int(dev->mem_end & 7);

    dev->open = net_open;
    dev->stop = net_close;
    dev->start_xmit = net_send_packet;
    dev->get_stats = net_get_stats;
    dev->set_multicast_list = set_multicast_list;

    // The checking timer belongs to the adapter found last.
    if (atp_timed_dev)
        del_timer(&atp_timer);
    atp_timed_dev = dev;
    init_timer(&atp_timer);
    atp_timer.expires = jiffies + TIMED_CHECKER;
    atp_timer.data = reinterpret_cast<unsigned long>(dev);
    atp_timer.function = atp_timed_checker;
    add_timer(&atp_timer);
    return 0;
}

}  // namespace

namespace atp {

u8 read_nibble(u32 ioaddr, u8 offset)
{
    outb(EOC | offset, data_port(ioaddr));
    outb(RdAddr | offset, data_port(ioaddr));
    inb(status_port(ioaddr));  // the lines settle
    u8 v = inb(status_port(ioaddr));
    outb(EOC | offset, data_port(ioaddr));
    return v;
}

namespace {
// A nibble write: the register is selected twice, the value sent three
// times; hnib marks every byte of a high-nibble write.
void write_nibble(u32 ioaddr, u8 reg, u8 value, u8 hnib)
{
    u16 d = data_port(ioaddr);
    outb(EOC | hnib | reg, d);
    outb(WrAddr | hnib | reg, d);
    outb(WrAddr | hnib | reg, d);
    outb(WrAddr | hnib | value, d);
    outb(hnib | value, d);
    outb(hnib | value, d);
    outb(EOC | hnib | value, d);
}
}  // namespace

void write_reg(u32 ioaddr, u8 reg, u8 value) { write_nibble(ioaddr, reg, value, 0); }

void write_reg_high(u32 ioaddr, u8 reg, u8 value) { write_nibble(ioaddr, reg, value, HNib); }

void write_reg_byte(u32 ioaddr, u8 reg, u8 value)
{
    u16 d = data_port(ioaddr);
    u8 low = value & 0x0f, high = value >> 4;
    outb(EOC | reg, d);
    outb(WrAddr | reg, d);
    outb(WrAddr | reg, d);
    outb(WrAddr | low, d);
    outb(low, d);
    outb(high, d);
    outb(HNib | high, d);
    outb(HNib | high, d);
    outb(EOC | high, d);
}

u16 eeprom_op(u32 ioaddr, u32 cmd)
{
    u32 eedata_out = 0;
    for (int num_bits = EE_CMD_BITS - 1; num_bits >= 0; num_bits--) {
        u8 outval = (cmd & (1u << num_bits)) ? EE_DATA_WRITE : 0;
        write_reg_high(ioaddr, PROM_CMD, outval | EE_CLK_LOW);
        udelay(5);
        write_reg_high(ioaddr, PROM_CMD, outval | EE_CLK_HIGH);
        eedata_out <<= 1;
        if (read_nibble(ioaddr, PROM_DATA) & EE_DATA_READ)
            eedata_out++;
        udelay(5);
    }
    write_reg_high(ioaddr, PROM_CMD, EE_CLK_LOW & ~EE_CS);
    return u16(eedata_out);
}

void get_node_ID(netdevice* dev)
{
    u32 ioaddr = dev->io_base;
    int sa_offset = 0;
    write_reg(ioaddr, CMR2, CMR2_EEPROM);
    // An adapter whose first word is blank keeps its address further on.
    if (eeprom_op(ioaddr, EE_READ(0)) == 0xffff)
        sa_offset = 15;
    for (int i = 0; i < 3; i++) {
        u16 w = eeprom_op(ioaddr, EE_READ(sa_offset + i));
        dev->hw_addr[2 * i] = u8(w >> 8);
        dev->hw_addr[2 * i + 1] = u8(w);
    }
    write_reg(ioaddr, CMR2, CMR2_NULL);
}

void hardware_init(netdevice* dev)
{
    atp_priv* lp = priv_of(dev);
    u32 ioaddr = dev->io_base;
    write_reg_high(ioaddr, CMR1, CMR1h_RESET);
    write_station_address(dev);
    write_reg_high(ioaddr, CMR2, lp->addr_mode);
    if (net_debug > 2)
        printk("%s: Reset: current Rx mode %d.\n", dev->name, (read_nibble(ioaddr, CMR2_h) >> 3) & 0x0f);
    write_reg(ioaddr, CMR2, CMR2_IRQOUT);
    write_reg_high(ioaddr, CMR1, CMR1h_RxTxEnable);
    outb(Ctrl_SelData | Ctrl_IRQEN, control_port(ioaddr));
    restore_interrupt_mask(ioaddr);
    lp->tx_unit_busy = 0;
    lp->pac_cnt_in_tx_buf = 0;
    lp->saved_tx_size = 0;
    dev->tbusy = 0;
    dev->interrupt = 0;
}

void trigger_send(u32 ioaddr, int length)
{
    write_reg_byte(ioaddr, TxCNT0, u8(length & 0xff));
    write_reg(ioaddr, TxCNT1, u8(length >> 8));
    write_reg(ioaddr, CMR1, CMR1_Xmit);
}

// Writes length bytes of packet, rounded up to an even count: a byte past
// the packet's end is sent as 0, never read.
void write_packet(u32 ioaddr, int length, const u8* packet, int data_mode)
{
    u16 d = data_port(ioaddr), c = control_port(ioaddr);
    int count = (length + 1) & ~1;
    auto byte = [&](int i) -> u8 { return i < length ? packet[i] : 0; };

    outb(EOC | MAR, d);
    if ((data_mode & 1) == 0) {
        outb(WrAddr | MAR, d);
        for (int i = 0; i < count; i++) {
            outb(byte(i) & 0x0f, d);
            outb(u8((byte(i) >> 4) | 0x10), d);
        }
    } else {
        // Slow mode: the control lines strobe every byte.
        u8 first = byte(0);
        outb(Ctrl_LNibWrite | Ctrl_IRQEN, c);
        outb(WrAddr | MAR, d);
        outb((first & 0x0f) | 0x40, d);
        outb(first & 0x0f, d);
        outb(first >> 4, d);
        outb(Ctrl_IRQEN, c);
        for (int i = 1; i < count; i++) {
            outb(byte(i) & 0x0f, d);
            outb(Ctrl_LNibWrite | Ctrl_IRQEN, c);
            outb(u8((byte(i) >> 4) | 0x10), d);
            outb(Ctrl_IRQEN, c);
        }
    }
    outb(0xff, d);
    outb(Ctrl_HNibWrite | Ctrl_SelData | Ctrl_IRQEN, c);
}

void read_block(u32 ioaddr, int length, u8* p, int data_mode)
{
    if (data_mode <= 3) {
        outb(Ctrl_LNibRead, control_port(ioaddr));
        outb(length == 8 ? RdAddr | HNib | MAR : RdAddr | MAR, data_port(ioaddr));
    }
    for (int i = 0; i < length; i++) {
        if (data_mode <= 3)
            p[i] = read_byte_strobed(ioaddr, data_mode <= 1 ? 3 : 2);
        else
            p[i] = read_byte_addressed(ioaddr, data_mode >= 6);
    }
    outb(EOC | HNib | MAR, data_port(ioaddr));
    outb(Ctrl_SelData, control_port(ioaddr));
}

void net_rx(netdevice* dev)
{
    atp_priv* lp = priv_of(dev);
    u32 ioaddr = dev->io_base;
    u8 head[8];

    outb(EOC | MAR, data_port(ioaddr));
    read_block(ioaddr, 8, head, dev->media_port);
    rx_header rx_head = {u16(head[0] | head[1] << 8), u16(head[2] | head[3] << 8),
                         u16(head[4] | head[5] << 8), u16(head[6] | head[7] << 8)};
    if (net_debug > 5)
        printk(" rx_count %04x %04x %04x %04x..", rx_head.pad, rx_head.rx_count, rx_head.rx_status,
               rx_head.cur_addr);

    if ((rx_head.rx_status & 0x77) != 0x01) {
        lp->stats.rx_errors++;
        if (net_debug > 3)
            printk("%s: Unknown ATP Rx error %04x.\n", dev->name, rx_head.rx_status);
        hardware_init(dev);
        return;
    }

    // The count includes the check sequence; a count too short for an
    // Ethernet header and the check sequence is no frame.
    int count = rx_head.rx_count & 0x7ff;
    if (count < ETH_HLEN + FCS_LEN) {
        lp->stats.rx_errors++;
        lp->stats.rx_length_errors++;
    } else {
        int pkt_len = count - FCS_LEN;
        sk_buff* skb = alloc_skb(u32(pkt_len) + 16, GFP_ATOMIC);
        if (!skb) {
            printk("%s: Memory squeeze, dropping packet.\n", dev->name);
            lp->stats.rx_dropped++;
        } else {
            skb_reserve(skb, 16);
            skb->dev = dev;
            read_block(ioaddr, pkt_len, skb_put(skb, u32(pkt_len)), dev->media_port);
            skb->protocol = eth_type_trans(skb, dev);
            netif_rx(skb);
            lp->stats.rx_packets++;
        }
    }
    write_reg(ioaddr, CMR1, CMR1_NextPkt);
}

int net_send_packet(sk_buff* skb, netdevice* dev)
{
    atp_priv* lp = priv_of(dev);
    u32 ioaddr = dev->io_base;

    if (dev->tbusy) {
        int tickssofar = int(jiffies - dev->last_tx_time);
        if (tickssofar < TX_TIMEOUT)
            return 1;
        printk("%s: transmit timed out, %s?\n", dev->name,
               (inb(control_port(ioaddr)) & 0x10) ? "network cable problem" : "IRQ conflict");
        lp->stats.tx_errors++;
        unsigned long flags;
        spin_lock_irqsave(&atp_lock, flags);
        hardware_init(dev);
        spin_unlock_irqrestore(&atp_lock, flags);
        dev->last_tx_time = jiffies;
    }

    if (test_and_set_bit(0, &dev->tbusy)) {
        printk("%s: Transmitter access conflict.\n", dev->name);
        kfree_skb(skb);
        return 0;
    }

    // A short frame goes out padded with zeros.
    u8 padded[ETH_ZLEN];
    const u8* buf = skb->data;
    int length = int(skb->len);
    if (skb->len < ETH_ZLEN) {
        memset(padded, 0, sizeof(padded));
        memcpy(padded, skb->data, skb->len);
        buf = padded;
        length = ETH_ZLEN;
    }

    unsigned long flags;
    spin_lock_irqsave(&atp_lock, flags);
    // Masked, so that a reception cannot break into the nibble stream.
    write_reg(ioaddr, IMR, 0);
    write_reg_high(ioaddr, IMR, 0);
    write_packet(ioaddr, length, buf, dev->media_port);
    lp->pac_cnt_in_tx_buf++;
    if (lp->tx_unit_busy == 0) {
        trigger_send(ioaddr, length);
        lp->saved_tx_size = 0;
        lp->re_tx = 0;
        lp->tx_unit_busy = 1;
    } else {
        lp->saved_tx_size = u16(length);
    }
    dev->last_tx_time = jiffies;
    restore_interrupt_mask(ioaddr);
    spin_unlock_irqrestore(&atp_lock, flags);

    kfree_skb(skb);
    return 0;
}

void net_interrupt(int irq, void* dev_id, register_frame*)
{
    auto* dev = static_cast<netdevice*>(dev_id);
    if (!dev) {
        printk("ATP_interrupt(): irq %d for unknown device.\n", irq);
        return;
    }
    atp_priv* lp = priv_of(dev);
    u32 ioaddr = dev->io_base;
    int boguscount = 20;

    unsigned long flags;
    spin_lock_irqsave(&atp_lock, flags);
    dev->interrupt = 1;
    // The output line carries data again while the adapter is served.
    outb(Ctrl_SelData, control_port(ioaddr));
    write_reg(ioaddr, CMR2, CMR2_NULL);
    write_reg(ioaddr, IMR, 0);
    if (net_debug > 5)
        printk("%s: In interrupt ", dev->name);

    while (--boguscount > 0) {
        u8 status = read_nibble(ioaddr, ISR);
        if (net_debug > 5)
            printk("loop status %02x..", status);

        if (status & (ISR_RxOK << 3)) {
            write_reg(ioaddr, ISR, ISR_RxOK);
            do {
                u8 read_status = read_nibble(ioaddr, CMR1);
                if (net_debug > 6)
                    printk("handling Rx packet %02x..", read_status);
                if (read_status & (CMR1_IRQ << 3)) {
                    // Overrun: take one frame with the receiver off.
                    lp->stats.rx_over_errors++;
                    write_reg_high(ioaddr, CMR2, CMR2h_OFF);
                    net_rx(dev);
                    write_reg_high(ioaddr, ISR, ISRh_RxErr);
                    write_reg_high(ioaddr, CMR2, lp->addr_mode);
                } else if ((read_status & (CMR1_BufEnb << 3)) == 0) {
                    net_rx(dev);
                    dev->last_rx_time = u32(jiffies);
                    num_tx_since_rx = 0;
                } else {
                    break;
                }
            } while (--boguscount > 0);
        } else if (status & ((ISR_TxErr | ISR_TxOK) << 3)) {
            if (net_debug > 6)
                printk("handling Tx done..");
            write_reg(ioaddr, ISR, ISR_TxErr | ISR_TxOK);
            if (status & (ISR_TxErr << 3)) {
                lp->stats.collisions++;
                if (++lp->re_tx > 15) {
                    lp->stats.tx_aborted_errors++;
                    hardware_init(dev);
                    break;
                }
                if (net_debug > 6)
                    printk("attempting to ReTx");
                write_reg(ioaddr, CMR1, CMR1_ReXmit | CMR1_Xmit);
            } else {
                lp->stats.tx_packets++;
                lp->pac_cnt_in_tx_buf--;
                if (lp->saved_tx_size) {
                    trigger_send(ioaddr, lp->saved_tx_size);
                    lp->saved_tx_size = 0;
                    lp->re_tx = 0;
                } else {
                    lp->tx_unit_busy = 0;
                }
                dev->tbusy = 0;
                mark_bh(NET_BH);
            }
            num_tx_since_rx++;
        } else if (num_tx_since_rx > 8 && long(jiffies - dev->last_rx_time) > 100) {
            if (net_debug > 2)
                printk("%s: Missed packet? No Rx after %d Tx and %ld jiffies status %02x  CMR1 %02x.\n",
                       dev->name, num_tx_since_rx, long(jiffies - dev->last_rx_time), status,
                       (read_nibble(ioaddr, CMR1) >> 3) & 15);
            lp->stats.rx_missed_errors++;
            hardware_init(dev);
            num_tx_since_rx = 0;
            break;
        } else {
            break;
        }
    }

    // The adapter can lose its station address.
    write_station_address(dev);
    if (dev == atp_timed_dev)
        mod_timer(&atp_timer, jiffies + TIMED_CHECKER);
    write_reg(ioaddr, CMR2, CMR2_IRQOUT);
    outb(Ctrl_SelData | Ctrl_IRQEN, control_port(ioaddr));
    restore_interrupt_mask(ioaddr);
    if (net_debug > 5)
        printk("exiting interrupt.\n");
    dev->interrupt = 0;
    spin_unlock_irqrestore(&atp_lock, flags);
}

void atp_timed_checker(unsigned long data)
{
    auto* dev = reinterpret_cast<netdevice*>(data);
    unsigned long flags;
    spin_lock_irqsave(&atp_lock, flags);
    if (!dev->interrupt)
        write_station_address(dev);
    spin_unlock_irqrestore(&atp_lock, flags);
    atp_timer.expires = jiffies + TIMED_CHECKER;
    add_timer(&atp_timer);
}

}  // namespace atp

// 0 when an adapter was found and set up; ENXIO when probing is off (base
// 1); ENODEV when nothing answers.
int atp_init(netdevice* dev)
{
    u32 base = dev->io_base;
    if (base > 0x1ff)
    {
        int err = atp_probe1(dev, base);
        return err == 1 ? ENODEV : err;
    }
    if (base == 1)
        return ENXIO;
    for (u32 ioaddr : probe_ports) {
        // A port whose data lines do not hold what was written is no port.
        outb(0x57, data_port(ioaddr));
        if (inb(data_port(ioaddr)) != 0x57)
            continue;
        int err = atp_probe1(dev, ioaddr);
        if (err != 1)
            return err;
    }
    return ENODEV;
}
