// The LANCE controller core shared by the shared-memory ISA card and the
// test machine's PCI card: a 16 KB area holding the initialisation block,
// the two rings and their buffers, reached by the controller at a bus
// address of its own. How a board selects, reads and writes a controller
// register, resets the controller, and where the area sits is the board's
// part (lance_board); everything else is here.
#pragma once
#include <vemox/netdevice.h>
#include <vemox/types.h>

struct sk_buff;
struct register_frame;

namespace lance {

// Layout of the 16 KB area, as offsets from its start.
constexpr u32 AREA_SIZE = 0x4000;
constexpr u32 INIT_BLOCK = 0x0000;
constexpr u32 TMD_RING = 0x0018;
constexpr u32 RMD_RING = 0x0028;
constexpr u32 TX_BUFS = 0x0068;
constexpr u32 RX_BUFS = 0x0C44;
constexpr int TMDNUM = 2;
constexpr int RMDNUM = 8;
constexpr u32 BUF_SIZE = 1518;  // the largest Ethernet frame, with its check sequence
constexpr u32 TMDNUMMASK = 0x20000000;  // 2 transmit descriptors (log2 in the top 3 bits)
constexpr u32 RMDNUMMASK = 0x60000000;  // 8 receive descriptors
static_assert(TX_BUFS == RMD_RING + RMDNUM * 8);
static_assert(RX_BUFS == TX_BUFS + TMDNUM * BUF_SIZE);
static_assert(RX_BUFS + RMDNUM * BUF_SIZE <= 0x3FC0, "buffers overlap the boot ROM area");

// Descriptor status byte.
constexpr u8 OWN = 0x80;    // owned by the controller
constexpr u8 ERR = 0x40;
constexpr u8 FRAM = 0x20;   // receive: framing error
constexpr u8 MORE = 0x10;   // transmit: more than one retry
constexpr u8 CRC = 0x08;    // receive: check sequence error
constexpr u8 STP = 0x02;    // start of packet
constexpr u8 ENP = 0x01;    // end of packet

// Transmit error word.
constexpr u16 TX_BUFF = 0x8000;
constexpr u16 TX_UFLO = 0x4000;
constexpr u16 TX_LCOL = 0x1000;
constexpr u16 TX_LCAR = 0x0400;
constexpr u16 TX_RTRY = 0x0200;
constexpr u16 TX_TDR = 0x003F;

// Register 0 (command and status).
constexpr u16 CSR0_ERR = 0x8000;
constexpr u16 CSR0_MISS = 0x1000;
constexpr u16 CSR0_RINT = 0x0400;
constexpr u16 CSR0_TINT = 0x0200;
constexpr u16 CSR0_IDON = 0x0100;
constexpr u16 CSR0_INEA = 0x0040;
constexpr u16 CSR0_TDMD = 0x0008;
constexpr u16 CSR0_STOP = 0x0004;
constexpr u16 CSR0_STRT = 0x0002;
constexpr u16 CSR0_INIT = 0x0001;
constexpr u16 CSR0_ACK_BITS = 0x7F00;
constexpr u16 CSR3_ACON = 0x0002;
constexpr u16 MODE_PROM = 0x8000;

// A descriptor in the controller's format: a 24-bit bus address, a status
// byte, the buffer length as a negative count, and a length or error word.
struct [[gnu::packed]] desc {
    u32 u;       // address in bits 0-23, status in bits 24-31
    s16 blen;
    u16 mlen;    // receive: message length (low 12 bits); transmit: errors
};
static_assert(sizeof(desc) == 8);

struct [[gnu::packed]] init_block {
    u16 mode;
    u8 paddr[6];
    u32 laddr[2];
    u32 rdra;    // receive ring, with its size in the top 3 bits
    u32 tdra;    // transmit ring likewise
};
static_assert(sizeof(init_block) == 24);
static_assert(__builtin_offsetof(init_block, rdra) == 16);

// What differs between the boards that carry a LANCE.
struct board {
    const char* name;                              // in messages, e.g. "SK_G16"
    void (*set_rap)(netdevice* dev, int reg);
    void (*write_reg)(netdevice* dev, int reg, u16 value);
    u16 (*read_reg)(netdevice* dev, int reg);
    u16 (*rread_reg)(netdevice* dev);              // the register selected last
    void (*reset)(netdevice* dev);
    // Programs the logical address filter from the device's group list;
    // a board without it hears no multicast at all.
    bool group_filter;
};

}  // namespace lance

// The driver area: the board-independent part first, in its fixed layout,
// then which board carries the controller and the area's bus address.
struct SK_priv {
    u8* ram;                    // kernel address of the 16 KB area
    lance::desc* rmdhead;       // receive ring
    lance::desc* tmdhead;       // transmit ring
    int rmdnum;                 // next receive descriptor to look at
    int tmdnum;                 // next transmit descriptor to fill
    int tmdlast;                // next transmit descriptor to complete
    u8* rmdbufs[lance::RMDNUM];
    u8* tmdbufs[lance::TMDNUM];
    netdevice_stats stats;
};
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(sizeof(SK_priv) == 156);
#endif

struct lance_card {
    SK_priv p;
    const lance::board* board;
    u32 bus_base;               // the controller's address of the area's first byte
    int tx_pending;             // transmit descriptors handed over and not yet completed
};

static inline lance_card* lance_of(netdevice* dev) { return static_cast<lance_card*>(dev->priv); }

// Allocates and zeroes the driver area and records the area's rings and
// buffers; 0 or -ENOMEM ("%s: ERROR - no memory for driver data!").
int lance_setup(netdevice* dev, const lance::board* board, u8* ram, u32 bus_base);
// Installs the board-independent operations (transmit, statistics, the
// receive-mode hook), runs ether_setup and clears the multicast flag.
void lance_install(netdevice* dev);

int SK_lance_init(netdevice* dev, u16 mode);
int SK_send_packet(sk_buff* skb, netdevice* dev);
void SK_interrupt(int irq, void* dev_id, register_frame* regs);
void SK_txintr(netdevice* dev);
void SK_rxintr(netdevice* dev);
// Starts the controller for an open whose interrupt line is granted: 0, or
// -EAGAIN with the line freed and the device left down.
int lance_start(netdevice* dev, u16 mode);
// Stops the controller, reporting its status.
void lance_stop(netdevice* dev);
// The close operation: stop, then free the interrupt line.
int SK_close(netdevice* dev);
netdevice_stats* SK_get_stats(netdevice* dev);
