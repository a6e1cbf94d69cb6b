// The LAN coprocessor board: probe, chip start-up and reset, the command
// queue, open and close, and the module's entry points. The chip is driven
// through its control area in one page of host memory and three port
// operations: PORT writes (reset, configuration pointer) at the base port
// and the channel attention at base + 4.
#include "elnic.h"
#include <vemox/etherdevice.h>
#include <vemox/interrupt.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/mm.h>
#include <vemox/skbuff.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include "vemox_version.h"

// What the module was built for, its description and parameters, for the
// loader and for inspection.
[[gnu::section(".modinfo"), gnu::used]] static const char modinfo[] =
    "kernel_version=" VEMOX_RELEASE "\0using_checksums=1\0description=ielnic driver\0"
    "parm_i596_debug=i\0parm_irq=i\0parm_debug=i";

// The message bit mask; debug, when 0 or more, replaces it at load.
extern "C" {
int i596_debug = 6;
int irq = 10;
int debug = -1;
int io = 0x300;
}

namespace elnic {

const u8 init_setup[14] = {0x8e, 0xc8, 0x80, 0x2e, 0x00, 0x60, 0x00, 0xf2, 0x00, 0x00, 0x40, 0xff, 0x00, 0x7f};

int rx_copybreak = 100;
int rx_ring_size = RX_RING_SIZE;
int ticks_limit = 25;
int max_cmd_backlog = 63;
int probed;
int open_count;

namespace {
char devicename[9];
const char version[] = "elnic.cpp:v1.2\n";

// Ten microseconds, with the multiplier applied where the constant is.
inline void delay_10us() { __const_udelay(10 * 0x10c6); }
}  // namespace

namespace {
constexpr netdevice make_dev_elnic()
{
    netdevice d{};
    d.name = devicename;  // empty: registration names it
    d.init = ielnic_probe;
    return d;
}
}  // namespace

constinit netdevice dev_elnic = make_dev_elnic();

void ca(netdevice* dev) { outw(0, u16(dev->io_base + CA_OFFSET)); }

// Polls the SCB command word until the chip has taken it.
bool wait_cmd(netdevice* dev, i596_shared_area* lp, int delcnt, const char* str)
{
    while (--delcnt && lp->scb.command)
        delay_10us();
    if (!delcnt) {
        printk("%s: %s, status %4.4x, cmd %4.4x.\n", dev->name, str, lp->scb.status, lp->scb.command);
        return false;
    }
    return true;
}

void skb_free(sk_buff* skb)
{
    if (atomic_dec_and_test(&skb->users))
        __kfree_skb(skb);
}

namespace {

// The RFD ring, empty: no buffers named, only the last ends the list.
void init_rfds(i596_shared_area* lp)
{
    for (int i = 0; i < RX_RING_SIZE; i++) {
        i596_rfd* rfd = &lp->rfds[i];
        i596_rfd* next = &lp->rfds[(i + 1) % RX_RING_SIZE];
        rfd->v_next = next;
        rfd->v_prev = &lp->rfds[(i + RX_RING_SIZE - 1) % RX_RING_SIZE];
        rfd->b_next = bus(next);
        rfd->rbd = I596_NULL;
        rfd->cmd = CMD_FLEX;
    }
    lp->rfds[RX_RING_SIZE - 1].cmd = CMD_EOL | CMD_FLEX;
    lp->rfd_head = &lp->rfds[0];
    lp->scb.rfd = bus(&lp->rfds[0]);
}

int ring_size()
{
    return rx_ring_size < 1 ? 1 : rx_ring_size > RX_RING_SIZE ? RX_RING_SIZE : rx_ring_size;
}

int init_rx_bufs(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    int n = ring_size();
    for (int i = 0; i < n; i++) {
        i596_rbd* rbd = &lp->rbds[i];
        i596_rbd* next = &lp->rbds[(i + 1) % n];
        sk_buff* skb = alloc_skb(RX_SKB_SIZE, GFP_ATOMIC);
        if (!skb)
            return -ENOMEM;
        skb_reserve(skb, RX_SKB_RESERVE);
        skb->dev = dev;
        rbd->v_next = next;
        rbd->b_next = bus(next);
        rbd->b_addr = bus(rbd);
        rbd->skb = skb;
        rbd->v_data = skb->data;
        rbd->b_data = bus(skb->data);
        rbd->size = PKT_BUF_SZ;
        rbd->count = 0;
    }
    lp->rbd_head = &lp->rbds[0];
    return 0;
}

}  // namespace

void free_rx_bufs(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    for (int i = 0; i < RX_RING_SIZE && lp->rbds[i].skb; i++) {
        skb_free(lp->rbds[i].skb);
        lp->rbds[i].skb = nullptr;
    }
}

void rebuild_rx_bufs(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    init_rfds(lp);
    lp->rbd_head = &lp->rbds[0];
    lp->rfds[0].rbd = bus(&lp->rbds[0]);
}

int init_i596_mem(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    u16 ioaddr = u16(dev->io_base);
    unsigned long flags;

    __const_udelay(100 * 0x10c6);
    outw(0, ioaddr);  // PORT reset, as two half-words
    outw(0, ioaddr);
    outb(4, ioaddr + ACCEPT_OFFSET);
    u32 scp = bus(&lp->scp) | 2;  // PORT command 2: alternate SCP address
    outw(u16(scp), ioaddr);
    outw(u16(scp >> 16), ioaddr);

    lp->last_cmd = u32(jiffies);
    lp->scp.sysbus = 0x00440000;
    lp->scp.iscp = bus(&lp->iscp);
    lp->iscp.scb = bus(&lp->scb);
    lp->iscp.stat = 1;
    lp->cmd_backlog = 0;
    lp->cmd_head = cmd_none();
    lp->scb.cmd = I596_NULL;
    if (i596_debug & 0x1)
        printk("%s: starting ielnic.\n", dev->name);

    inb(ioaddr + CLEAR_OFFSET);
    outb(4, ioaddr + ACCEPT_OFFSET);
    ca(dev);
    {
        int delcnt = 1000;
        while (--delcnt && lp->iscp.stat)
            delay_10us();
        if (!delcnt) {
            printk("%s: %s, status %4.4x, cmd %4.4x.\n", dev->name, "initialization timed out",
                   lp->scb.status, lp->scb.command);
            goto failed;
        }
    }
    if (i596_debug & 0x1)
        printk("%s: ielnic initialization successful\n", dev->name);
    rebuild_rx_bufs(dev);
    lp->scb.command = 0;

    memcpy(lp->cf_cmd.i596_config, init_setup, sizeof(init_setup));
    lp->cf_cmd.cmd.command = CmdConfigure;
    if (i596_debug & 0x1)
        printk("%s: queuing CmdConfigure\n", dev->name);
    i596_add_cmd(dev, &lp->cf_cmd.cmd);

    memcpy(lp->sa_cmd.eth_addr, dev->hw_addr, 6);
    lp->sa_cmd.cmd.command = CmdSASetup;
    if (i596_debug & 0x1)
        printk("%s: queuing CmdSASetup\n", dev->name);
    i596_add_cmd(dev, &lp->sa_cmd.cmd);

    lp->tdr_cmd.cmd.command = CmdTDR;
    if (i596_debug & 0x1)
        printk("%s: queuing CmdTDR\n", dev->name);
    i596_add_cmd(dev, &lp->tdr_cmd.cmd);

    local_irq_save(flags);
    if (!wait_cmd(dev, lp, 1000, "timed out waiting to issue RX_START")) {
        local_irq_restore(flags);
        goto failed;
    }
    if (i596_debug & 0x1)
        printk("%s: Issuing RX_START\n", dev->name);
    lp->scb.command = RX_START;
    ca(dev);
    local_irq_restore(flags);
    if (!wait_cmd(dev, lp, 1000, "RX_START not processed"))
        goto failed;
    if (i596_debug & 0x1)
        printk("%s: Receive unit started OK\n", dev->name);
    return 0;

failed:
    printk("%s: Failed to initialise elnic\n", dev->name);
    return -1;
}

void i596_add_cmd(netdevice* dev, i596_cmd* cmd)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    unsigned long flags;

    if (i596_debug & 0x100)
        printk("i596_add_cmd\n");
    cmd->status = 0;
    cmd->command |= CMD_EOL | CMD_INTR;
    cmd->v_next = cmd_none();
    cmd->b_next = I596_NULL;

    local_irq_save(flags);
    if (lp->cmd_head != cmd_none()) {
        lp->cmd_tail->v_next = cmd;
        lp->cmd_tail->b_next = bus(&cmd->status);
    } else {
        lp->cmd_head = cmd;
        wait_cmd(dev, lp, 100, "i596_add_cmd timed out");
        lp->scb.cmd = bus(&cmd->status);
        lp->scb.command = CUC_START;
        ca(dev);
    }
    lp->cmd_tail = cmd;
    lp->cmd_backlog++;
    local_irq_restore(flags);

    if (lp->cmd_backlog > max_cmd_backlog) {
        unsigned long tickssofar = jiffies - lp->last_cmd;
        if (tickssofar < unsigned(ticks_limit))
            return;
        printk("%s: command unit timed out, status resetting.\n", dev->name);
        i596_reset(dev, lp, int(dev->io_base));
    }
}

void i596_cleanup_cmd(netdevice* dev, i596_shared_area* lp)
{
    while (lp->cmd_head != cmd_none()) {
        i596_cmd* ptr = lp->cmd_head;
        lp->cmd_head = ptr->v_next;
        lp->cmd_backlog--;
        if ((ptr->command & 0x7) == CmdTx) {
            auto* tx = reinterpret_cast<tx_cmd*>(ptr);
            skb_free(tx->skb);
            tx->skb = nullptr;
            lp->stats.tx_errors++;
            lp->stats.tx_aborted_errors++;
            ptr->command = 0;  // the slot is free again
        }
        ptr->v_next = cmd_none();
        ptr->b_next = I596_NULL;
    }
    wait_cmd(dev, lp, 100, "i596_cleanup_cmd timed out");
    lp->scb.cmd = I596_NULL;
}

void i596_reset(netdevice* dev, i596_shared_area* lp, int)
{
    unsigned long flags;
    if (i596_debug & 0x80)
        printk("i596_reset\n");
    local_irq_save(flags);
    wait_cmd(dev, lp, 100, "i596_reset timed out");
    dev->start = 0;
    dev->tbusy = 1;
    lp->scb.command = CUC_ABORT_RX_ABORT;
    ca(dev);
    wait_cmd(dev, lp, 1000, "i596_reset 2 timed out");
    local_irq_restore(flags);

    i596_cleanup_cmd(dev, lp);
    i596_rx(dev);

    dev->start = 1;
    dev->tbusy = 0;
    dev->interrupt = 0;
    init_i596_mem(dev);
}

int ielnic_probe(netdevice* dev)
{
    if (probed)
        return -ENODEV;
    probed++;

    u16 ioaddr = DEFAULT_IO;
    if (check_region(ioaddr, IO_EXTENT)) {
        printk("elnic: IO address 0x%04x in use\n", ioaddr);
        return -ENODEV;
    }
    u8 prom[8];
    unsigned sum = 0;
    for (int i = 0; i < 8; i++) {
        prom[i] = inb(u16(ioaddr + PROM_OFFSET + i));
        sum += prom[i];
    }
    if ((sum & 0xff) != 0 || prom[0] != 0x00 || prom[1] != 0x00 || prom[2] != 0x49)
        return -ENODEV;

    request_region(ioaddr, IO_EXTENT, "i596");
    dev->io_base = ioaddr;
    dev->irq = DEFAULT_IRQ;
    dev->mem_start = u32(__get_free_pages(GFP_ATOMIC, 0));
    if (!dev->mem_start) {
        release_region(ioaddr, IO_EXTENT);
        return -ENOMEM;
    }
    ether_setup(dev);

    for (int i = 0; i < 6; i++)
        dev->hw_addr[i] = prom[i];
    if (i596_debug & 0x2) {
        printk("%s: elnic at %#3lx,", dev->name, static_cast<unsigned long>(dev->io_base));
        for (int i = 0; i < 6; i++)
            printk(" %2.2X", dev->hw_addr[i]);
        printk(" IRQ %d.\n", int(dev->irq));
        printk("%s", version);
    }

    dev->open = i596_open;
    dev->stop = i596_close;
    dev->start_xmit = i596_start_xmit;
    dev->get_stats = i596_get_stats;
    dev->set_multicast_list = set_multicast_list;

    auto* lp = reinterpret_cast<i596_shared_area*>(dev->mem_start);
    dev->priv = lp;
    if (i596_debug & 0x1)
        printk("%s: lp at 0x%08lx (%d bytes), lp->scb at 0x%08lx\n", dev->name,
               reinterpret_cast<unsigned long>(lp), int(sizeof(*lp)),
               reinterpret_cast<unsigned long>(&lp->scb));
    memset(lp, 0, sizeof(*lp));
    lp->scb.command = 0;
    lp->scb.cmd = I596_NULL;
    lp->scb.rfd = I596_NULL;
    return 0;
}

int i596_open(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    if (i596_debug & 0x40)
        printk("%s: i596_open() irq %d.\n", dev->name, int(dev->irq));
    if (request_irq(dev->irq, i596_interrupt, 0, "ielnic", dev)) {
        printk("%s: IRQ %d not free\n", dev->name, int(dev->irq));
        return -EAGAIN;
    }
    if (init_rx_bufs(dev)) {
        free_rx_bufs(dev);
        free_irq(dev->irq, dev);
        return -EAGAIN;
    }
    init_rfds(lp);

    dev->start = 1;
    dev->tbusy = 0;
    dev->interrupt = 0;
    open_count++;
    module_take_use(&vemox_this_module);
    if (init_i596_mem(dev)) {
        // Nothing stays claimed, so that the open can be tried again.
        dev->start = 0;
        free_irq(dev->irq, dev);
        free_rx_bufs(dev);
        open_count--;
        module_drop_use(&vemox_this_module);
        return -EAGAIN;
    }
    return 0;
}

int i596_close(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    unsigned long flags;

    dev->start = 0;
    dev->tbusy = 1;
    if (i596_debug & 0x1)
        printk("%s: Shutting down ethercard, status was %4.4x.\n", dev->name, lp->scb.status);
    local_irq_save(flags);
    wait_cmd(dev, lp, 100, "close1 timed out");
    lp->scb.command = CUC_ABORT_RX_ABORT;
    ca(dev);
    wait_cmd(dev, lp, 100, "close2 timed out");
    local_irq_restore(flags);
    if (i596_debug & 0x8000)
        i596_display_data(dev);
    i596_cleanup_cmd(dev, lp);
    free_irq(dev->irq, dev);
    free_rx_bufs(dev);
    open_count--;
    module_drop_use(&vemox_this_module);
    return 0;
}

netdevice_stats* i596_get_stats(netdevice* dev)
{
    return &static_cast<i596_shared_area*>(dev->priv)->stats;
}

void i596_display_data(netdevice* dev)
{
    auto* lp = static_cast<i596_shared_area*>(dev->priv);
    printk("lp and scp at %p, .sysbus = %08lx, .iscp = %p\n", lp, static_cast<unsigned long>(lp->scp.sysbus),
           reinterpret_cast<void*>(lp->scp.iscp));
    printk("iscp at %p, iscp.stat = %08lx, .scb = %p\n", &lp->iscp, static_cast<unsigned long>(lp->iscp.stat),
           reinterpret_cast<void*>(lp->iscp.scb));
    printk("scb at %p, scb.status = %04x, .command = %04x, .cmd = %p, .rfd = %p\n", &lp->scb, lp->scb.status,
           lp->scb.command, reinterpret_cast<void*>(lp->scb.cmd), reinterpret_cast<void*>(lp->scb.rfd));
    printk("   errors: crc %lx, align %lx, resource %lx, over %lx, rcvdt %lx, short %lx\n",
           static_cast<unsigned long>(lp->scb.crc_err), static_cast<unsigned long>(lp->scb.align_err),
           static_cast<unsigned long>(lp->scb.resource_err), static_cast<unsigned long>(lp->scb.over_err),
           static_cast<unsigned long>(lp->scb.rcvdt_err), static_cast<unsigned long>(lp->scb.short_err));
    for (i596_cmd* c = lp->cmd_head; c != cmd_none(); c = c->v_next)
        printk("cmd at %p, .status = %04x, .command = %04x, .b_next = %p\n", c, c->status, c->command,
               reinterpret_cast<void*>(c->b_next));
    i596_rfd* rfd = lp->rfd_head;
    printk("rfd_head = %p\n", rfd);
    do {
        printk("   %p .stat %04x, .cmd %04x, b_next %p, rbd %p, count %04x\n", rfd, rfd->stat, rfd->cmd,
               reinterpret_cast<void*>(rfd->b_next), reinterpret_cast<void*>(rfd->rbd), rfd->count);
        rfd = rfd->v_next;
    } while (rfd && rfd != lp->rfd_head);
    i596_rbd* rbd = lp->rbd_head;
    printk("rbd_head = %p\n", rbd);
    do {
        printk("   %p .count %04x, b_next %p, b_data %p, size %04x\n", rbd, rbd->count,
               reinterpret_cast<void*>(rbd->b_next), reinterpret_cast<void*>(rbd->b_data), rbd->size);
        rbd = rbd->v_next;
    } while (rbd && rbd != lp->rbd_head);
}

}  // namespace elnic

using namespace elnic;

extern "C" int init_module()
{
    dev_elnic.io_base = u32(io);
    dev_elnic.irq = u32(irq);
    if (debug >= 0)
        i596_debug = debug;
    // The probe's answer (no board: "No such device") is what the load
    // reports.
    int err = register_netdev(&dev_elnic);
    return err < 0 ? err : err ? -EIO : 0;
}

// The names the module loader looks for.
extern "C" int vemox_module_init() __attribute__((alias("init_module")));
extern "C" void vemox_module_cleanup() __attribute__((alias("cleanup_module")));

extern "C" void cleanup_module()
{
    unregister_netdev(&dev_elnic);
    free_pages(dev_elnic.mem_start, 0);
    dev_elnic.priv = nullptr;
    release_region(dev_elnic.io_base, IO_EXTENT);
}
