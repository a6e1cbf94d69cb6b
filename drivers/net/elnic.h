// The 32-bit LAN coprocessor board: the control area the chip and the
// driver share in one page of host memory, its records and the driver's
// entry points. The chip reads and writes the records marked as hardware
// formats itself, so their layout is fixed to the byte; the driver-only
// words ride behind them in the same records.
#pragma once
#include <vemox/module.h>
#include <vemox/netdevice.h>
#include <vemox/types.h>
#include <asm/bitops.h>
#ifdef VEMOX_ELNIC_MODULE
#include "elnic_imports.h"
#endif

struct sk_buff;
struct register_frame;

// The module's own record (the loader binds the name to it): its use
// count is held while the device is open.
extern "C" module vemox_this_module;

namespace elnic {

// The chip sees host memory at the kernel address with the top two bits
// cleared. That holds for directly mapped memory only: the control page
// and the socket buffers' data are.
constexpr u32 BUS_MASK = 0x3fffffff;
inline u32 bus(const volatile void* p) { return u32(reinterpret_cast<unsigned long>(p)) & BUS_MASK; }
constexpr u32 I596_NULL = 0xffffffff;

constexpr u32 IO_EXTENT = 17;
constexpr u32 DEFAULT_IO = 0x300;
constexpr u32 DEFAULT_IRQ = 10;
constexpr u32 PROM_OFFSET = 8;
constexpr u32 CA_OFFSET = 4;
constexpr u32 ACCEPT_OFFSET = 15;  // written 4 before a channel attention
constexpr u32 CLEAR_OFFSET = 16;   // read before a channel attention

constexpr int RX_RING_SIZE = 16;
constexpr int TX_RING_SIZE = 64;
constexpr int MAX_MC_CNT = 64;
constexpr u32 PKT_BUF_SZ = 1536;
constexpr u32 RX_SKB_SIZE = 1552;
constexpr int RX_SKB_RESERVE = 16;
constexpr u32 ETH_ZLEN = 60;

// Command header bits and codes.
constexpr u16 STAT_C = 0x8000;
constexpr u16 STAT_B = 0x4000;
constexpr u16 STAT_OK = 0x2000;
constexpr u16 CMD_EOL = 0x8000;
constexpr u16 CMD_SUSP = 0x4000;
constexpr u16 CMD_INTR = 0x2000;
constexpr u16 CMD_FLEX = 0x0008;
enum : u16 { CmdSASetup = 1, CmdConfigure = 2, CmdMulticastList = 3, CmdTx = 4, CmdTDR = 5 };

// SCB status and command words.
constexpr u16 STAT_CX = 0x8000;   // a command completed
constexpr u16 STAT_FR = 0x4000;   // a frame was received
constexpr u16 STAT_CNA = 0x2000;  // the command unit left the active state
constexpr u16 STAT_RNR = 0x1000;  // the receive unit is not ready
constexpr u16 ACK_MASK = 0xf000;
constexpr u16 CUC_START = 0x0100;
constexpr u16 RX_START = 0x0010;
constexpr u16 CUC_ABORT_RX_ABORT = 0x0440;

// Receive buffer descriptor count bits.
constexpr u16 RBD_EOF = 0x8000;
constexpr u16 RBD_USED = 0x4000;
constexpr u16 RBD_COUNT = 0x3fff;

struct i596_cmd {
    i596_cmd* v_next;           // driver link, 0xffffffff at the end
    volatile u16 status;
    u16 command;
    u32 b_next;                 // bus address of the next command's status
};
static_assert(sizeof(i596_cmd) == 12);
// The driver's end of the command list.
inline i596_cmd* cmd_none() { return reinterpret_cast<i596_cmd*>(I596_NULL); }

struct i596_scp {
    u32 sysbus;
    u32 pad;
    u32 iscp;
};
static_assert(sizeof(i596_scp) == 12);

struct i596_iscp {
    volatile u32 stat;
    u32 scb;
};
static_assert(sizeof(i596_iscp) == 8);

struct i596_scb {
    volatile u16 status;
    volatile u16 command;
    u32 cmd;
    u32 rfd;
    volatile u32 crc_err, align_err, resource_err, over_err, rcvdt_err, short_err;
    u16 t_on, t_off;
};
static_assert(sizeof(i596_scb) == 40);

struct i596_sa_cmd {
    i596_cmd cmd;
    u8 eth_addr[6];
    u16 pad;
};
static_assert(sizeof(i596_sa_cmd) == 20);

struct i596_cf_cmd {
    i596_cmd cmd;
    u8 i596_config[14];
    u16 pad;
};
static_assert(sizeof(i596_cf_cmd) == 28);

struct i596_tdr_cmd {
    i596_cmd cmd;
    volatile u32 status;
};
static_assert(sizeof(i596_tdr_cmd) == 16);

struct i596_mc_cmd {
    i596_cmd cmd;
    u16 mc_cnt;
    u8 mc_addrs[MAX_MC_CNT * 6];
    u16 pad;
};
static_assert(sizeof(i596_mc_cmd) == 400);

struct i596_rbd;

struct i596_rfd {
    volatile u16 stat;
    u16 cmd;
    u32 b_next;
    u32 rbd;
    volatile u16 count;
    u16 size;
    i596_rfd* v_next;
    i596_rfd* v_prev;
};
static_assert(sizeof(i596_rfd) == 24);

struct i596_rbd {
    volatile u16 count;
    u16 zero1;
    u32 b_next;
    u32 b_data;
    u16 size;
    u16 zero2;
    sk_buff* skb;
    i596_rbd* v_next;
    u32 b_addr;
    u8* v_data;
};
static_assert(sizeof(i596_rbd) == 32);

struct i596_tbd {
    u16 size;
    u16 pad;
    u32 next;
    u32 data;
};
static_assert(sizeof(i596_tbd) == 12);

struct tx_cmd {
    i596_cmd cmd;
    u32 tbd;
    u16 size;
    u16 pad;
    sk_buff* skb;
};
static_assert(sizeof(tx_cmd) == 24);

struct i596_shared_area {
    i596_scp scp;
    i596_iscp iscp;
    i596_scb scb;
    i596_sa_cmd sa_cmd;
    i596_cf_cmd cf_cmd;
    i596_tdr_cmd tdr_cmd;
    i596_mc_cmd mc_cmd;
    u32 spare;  // the area's fixed offsets leave 4 bytes here
    u32 last_restart;
    i596_rfd* rfd_head;
    i596_rbd* rbd_head;
    i596_cmd* cmd_tail;
    i596_cmd* cmd_head;
    int cmd_backlog;
    u32 last_cmd;
    netdevice_stats stats;
    i596_rfd rfds[RX_RING_SIZE];
    i596_rbd rbds[RX_RING_SIZE];
    tx_cmd tx_cmds[TX_RING_SIZE];
    i596_tbd tbds[TX_RING_SIZE];
    int next_tx_cmd;
};
static_assert(sizeof(i596_shared_area) == 3852);
static_assert(__builtin_offsetof(i596_shared_area, iscp) == 12);
static_assert(__builtin_offsetof(i596_shared_area, scb) == 20);
static_assert(__builtin_offsetof(i596_shared_area, sa_cmd) == 60);
static_assert(__builtin_offsetof(i596_shared_area, cf_cmd) == 80);
static_assert(__builtin_offsetof(i596_shared_area, tdr_cmd) == 108);
static_assert(__builtin_offsetof(i596_shared_area, mc_cmd) == 124);
static_assert(__builtin_offsetof(i596_shared_area, last_restart) == 528);
static_assert(__builtin_offsetof(i596_shared_area, cmd_head) == 544);
static_assert(__builtin_offsetof(i596_shared_area, last_cmd) == 552);
static_assert(__builtin_offsetof(i596_shared_area, stats) == 556);
static_assert(__builtin_offsetof(i596_shared_area, rfds) == 648);
static_assert(__builtin_offsetof(i596_shared_area, rbds) == 1032);
static_assert(__builtin_offsetof(i596_shared_area, tx_cmds) == 1544);
static_assert(__builtin_offsetof(i596_shared_area, tbds) == 3080);
static_assert(__builtin_offsetof(i596_shared_area, next_tx_cmd) == 3848);

extern const u8 init_setup[14];

// Settings (module data).
extern int rx_copybreak;
extern int rx_ring_size;
extern int ticks_limit;
extern int max_cmd_backlog;
extern netdevice dev_elnic;

int ielnic_probe(netdevice* dev);
int i596_open(netdevice* dev);
int i596_close(netdevice* dev);
int i596_start_xmit(sk_buff* skb, netdevice* dev);
void i596_interrupt(int irq, void* dev_id, register_frame* regs);
netdevice_stats* i596_get_stats(netdevice* dev);
void set_multicast_list(netdevice* dev);
void i596_add_cmd(netdevice* dev, i596_cmd* cmd);
int init_i596_mem(netdevice* dev);
void i596_reset(netdevice* dev, i596_shared_area* lp, int ioaddr);
void i596_rx(netdevice* dev);
void rebuild_rx_bufs(netdevice* dev);
void i596_cleanup_cmd(netdevice* dev, i596_shared_area* lp);
void i596_display_data(netdevice* dev);
void print_eth(const u8* add, const char* str);
void free_rx_bufs(netdevice* dev);
void ca(netdevice* dev);
bool wait_cmd(netdevice* dev, i596_shared_area* lp, int delcnt, const char* str);
void skb_free(sk_buff* skb);

// Opens of the device: the module stays loaded while it is non-zero.
extern int open_count;
extern int probed;  // the probe runs once

}  // namespace elnic

// The module parameters, by the names a loader sets.
extern "C" {
extern int i596_debug;
extern int irq;
extern int debug;
extern int io;
int init_module();
void cleanup_module();
}
