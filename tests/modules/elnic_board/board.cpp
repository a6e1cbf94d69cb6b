// A model of the 32-bit LAN coprocessor board inside a kernel module, for
// the test build of the Ethernet driver: the ports (PORT at the base,
// channel attention at base + 4, the station PROM), the start-up through
// SCP, ISCP and SCB, the command unit walking the command list and the
// receive unit filling the RFD and RBD rings. Its wire is looped: every
// frame sent comes back in. The interrupt line is a kernel thread that runs
// the driver's handler with interrupts off whenever the model raised a
// status bit, as the line would after the channel attention returned.
#include "../../../drivers/net/elnic.h"
#include <vemox/init_entries.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <asm/system.h>
#include <uapi/errno.h>
#include "versions.h"

VERSIONED(kernel_thread);
VERSIONED(interruptible_sleep_on);
VERSIONED(__wake_up);
VERSIONED(schedule);

using namespace elnic;

namespace {

constexpr u16 BASE = u16(DEFAULT_IO);
constexpr u32 KERNEL_HIGH = 0xc0000000;  // what the bus address dropped
constexpr u32 MAX_FRAME = 1518;

// The last byte makes the eight sum to zero, as the probe checks.
const u8 prom[8] = {0x00, 0x00, 0x49, 0x12, 0x34, 0x56, 0x00, 0x1b};
u32 port_lo;
int port_half;
u32 scp, scb;
bool initialised, ru_ready;
u32 rfd, rbd;

irq_handler_t handler;
void* handler_dev;
unsigned int handler_irq;
volatile bool pending, line_stop, line_running;
waitqueue* line_wait;
u8 frame[MAX_FRAME];

template <class T> T* at(u32 b) { return reinterpret_cast<T*>(uintptr_t(b | KERNEL_HIGH)); }
i596_scb* scbp() { return at<i596_scb>(scb); }

void raise(u16 bits)
{
    scbp()->status = u16(scbp()->status | bits);
    pending = true;
    wake_up_interruptible(&line_wait);
}

// A frame from the wire, spread over as many receive buffers as it needs.
void receive(const u8* data, u32 len)
{
    if (!ru_ready)
        return;
    auto* f = at<i596_rfd>(rfd);
    f->rbd = rbd;
    u32 done = 0;
    do {
        auto* b = at<i596_rbd>(rbd);
        if (b->count & RBD_USED) {  // no buffer free
            ru_ready = false;
            raise(STAT_RNR);
            return;
        }
        u32 n = len - done;
        if (n > b->size)
            n = b->size;
        memcpy(at<u8>(b->b_data), data + done, n);
        done += n;
        b->count = u16(n | RBD_USED | (done == len ? RBD_EOF : 0));
        rbd = b->b_next;
    } while (done < len);
    f->count = u16(len);
    f->stat = STAT_C | STAT_OK;
    raise(STAT_FR);
    if (f->cmd & CMD_EOL) {
        ru_ready = false;
        raise(STAT_RNR);
    } else {
        rfd = f->b_next;
    }
}

// Gathers a transmit command's buffers; 0 when the frame does not fit.
u32 gather(tx_cmd* tx)
{
    u32 len = 0;
    for (u32 t = tx->tbd; t != I596_NULL;) {
        auto* tbd = at<i596_tbd>(t);
        u32 n = tbd->size & 0x3fff;
        if (len + n > MAX_FRAME)
            return 0;
        memcpy(frame + len, at<u8>(tbd->data), n);
        len += n;
        if (tbd->size & 0x8000)
            break;
        t = tbd->next;
    }
    return len;
}

void run_commands(u32 addr)
{
    while (addr != I596_NULL) {
        auto* c = at<i596_cmd>(addr - 4);
        u16 status = STAT_C | STAT_OK;
        if ((c->command & 7) == CmdTx) {
            u32 len = gather(reinterpret_cast<tx_cmd*>(c));
            if (len)
                receive(frame, len);
            else
                status = STAT_C;
        } else if ((c->command & 7) == CmdTDR) {
            reinterpret_cast<i596_tdr_cmd*>(c)->status = 0x8000;  // a good cable
        }
        c->status = status;
        if (c->command & CMD_INTR)
            raise(STAT_CX);
        if (c->command & CMD_EOL)
            break;
        addr = c->b_next;
    }
    raise(STAT_CNA);
}

void attention()
{
    if (!initialised) {
        auto* s = at<i596_scp>(scp);
        auto* iscp = at<i596_iscp>(s->iscp);
        scb = iscp->scb;
        iscp->stat = 0;
        initialised = true;
        return;
    }
    auto* sc = scbp();
    u16 cmd = sc->command;
    sc->status = u16(sc->status & ~(cmd & ACK_MASK));
    sc->command = 0;  // taken
    int ru = (cmd >> 4) & 7;
    if (ru == 4)
        ru_ready = false;
    if (ru == 1) {
        rfd = sc->rfd;
        rbd = at<i596_rfd>(rfd)->rbd;
        ru_ready = true;
        sc->status = u16((sc->status & ~0x00f0) | 0x0040);
    }
    if (((cmd >> 8) & 7) == 1)
        run_commands(sc->cmd);
}

// The interrupt line: runs the handler, interrupts off, while the model
// has raised something; sleeps otherwise. With interrupts off between the
// test and the sleep, a raise cannot slip in unseen (one processor).
int line_thread(void*)
{
    while (!line_stop) {
        unsigned long flags;
        local_irq_save(flags);
        if (pending && handler) {
            pending = false;
            handler(int(handler_irq), handler_dev, nullptr);
        }
        if (!pending && !line_stop)
            interruptible_sleep_on(&line_wait);
        local_irq_restore(flags);
    }
    line_running = false;
    return 0;
}

}  // namespace

extern "C" {

u8 elnic_board_inb(u16 port)
{
    if (port >= BASE + PROM_OFFSET && port < BASE + PROM_OFFSET + 8)
        return prom[port - BASE - PROM_OFFSET];
    return 0;
}

void elnic_board_outb(u8, u16) {}

void elnic_board_outw(u16 value, u16 port)
{
    if (port == BASE) {
        if (port_half == 0) {
            port_lo = value;
            port_half = 1;
            return;
        }
        port_half = 0;
        u32 v = port_lo | u32(value) << 16;
        if (v == 0) {
            initialised = false;
            ru_ready = false;
        } else if ((v & 0xf) == 2) {
            scp = v & ~0xfu;
        }
    } else if (port == BASE + CA_OFFSET) {
        attention();
    }
}

int elnic_board_request_irq(unsigned int irq, irq_handler_t h, unsigned long, const char*, void* dev_id)
{
    if (handler)
        return -EBUSY;
    handler = h;
    handler_dev = dev_id;
    handler_irq = irq;
    line_stop = false;
    line_running = true;
    if (kernel_thread(line_thread, nullptr, 0) < 0) {
        line_running = false;
        handler = nullptr;
        return -EAGAIN;
    }
    return 0;
}

void elnic_board_free_irq(unsigned int, void*)
{
    line_stop = true;
    wake_up_interruptible(&line_wait);
    while (line_running)
        schedule();
    handler = nullptr;
    pending = false;
}

}  // extern "C"
