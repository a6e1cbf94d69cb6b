// The parallel-port pocket adapter: its registers, the command bytes sent
// on the port's data lines, and the driver's steps (exposed for the tests
// that replay them against a scripted port).
#pragma once
#include <vemox/netdevice.h>
#include <vemox/types.h>

struct sk_buff;
struct register_frame;

namespace atp {

// Parallel-port registers, from the base.
constexpr u32 PAR_DATA = 0;
constexpr u32 PAR_STATUS = 1;
constexpr u32 PAR_CONTROL = 2;

// Control-port values.
constexpr u8 Ctrl_LNibRead = 0x08;   // low nibble read (and write) strobe
constexpr u8 Ctrl_HNibRead = 0x00;
constexpr u8 Ctrl_LNibWrite = 0x08;
constexpr u8 Ctrl_HNibWrite = 0x00;
constexpr u8 Ctrl_SelData = 0x04;
constexpr u8 Ctrl_IRQEN = 0x10;

// Command bytes on the data port.
constexpr u8 EOC = 0xE0;     // end of command: address reset
constexpr u8 WrAddr = 0x40;  // select a register for writing
constexpr u8 RdAddr = 0xC0;  // select it for reading
constexpr u8 HNib = 0x10;    // the high nibble

// Adapter registers.
constexpr u8 PAR0 = 0;       // 0-5: station address
constexpr u8 TxCNT0 = 6;
constexpr u8 TxCNT1 = 7;
constexpr u8 TxSTAT = 8;
constexpr u8 RxSTAT = 9;
constexpr u8 ISR = 10;
constexpr u8 IMR = 11;
constexpr u8 CMR1 = 12;
constexpr u8 CMR2 = 13;
constexpr u8 MAR = 14;       // packet data
constexpr u8 CMR2_h = 0x1D;  // high nibble of command register 2
// With command register 2 on the EEPROM page, registers 6 and 7 reach the
// serial EEPROM.
constexpr u8 PROM_CMD = 6;
constexpr u8 PROM_DATA = 7;

// Register values.
constexpr u8 CMR1h_RESET = 0x04;
constexpr u8 CMR1h_RxTxEnable = 0x03;
constexpr u8 CMR1h_TxRxOFF = 0x00;
constexpr u8 CMR1_Xmit = 0x04;
constexpr u8 CMR1_ReXmit = 0x08;  // with CMR1_Xmit: retransmit (0x0C)
constexpr u8 CMR1_NextPkt = 0x01;
constexpr u8 CMR1_BufEnb = 0x01;  // read: receive buffer enabled
constexpr u8 CMR1_IRQ = 0x02;     // read: interrupt pending (overrun)
constexpr u8 CMR2_NULL = 8;
constexpr u8 CMR2_IRQOUT = 9;
constexpr u8 CMR2_EEPROM = 12;
constexpr u8 CMR2h_OFF = 0;
constexpr u8 CMR2h_Normal = 2;    // station address and broadcast
constexpr u8 CMR2h_PROMISC = 3;
constexpr u8 ISR_TxOK = 0x01;
constexpr u8 ISR_TxErr = 0x02;
constexpr u8 ISR_RxOK = 0x04;
constexpr u8 ISRh_RxErr = 0x01;

// Serial EEPROM.
constexpr int EE_CMD_BITS = 27;
constexpr u8 EE_CS = 0x02;
constexpr u8 EE_CLK_HIGH = 0x12;
constexpr u8 EE_CLK_LOW = 0x16;
constexpr u8 EE_DATA_WRITE = 0x01;
constexpr u8 EE_DATA_READ = 0x08;
constexpr u32 EE_READ(u32 word) { return ((6u << 6) + word) << 17; }
static_assert((EE_CLK_LOW & ~EE_CS) == 0x14);

constexpr int FCS_LEN = 4;

// The 8-byte header the adapter puts before each received frame.
struct rx_header {
    u16 pad;
    u16 rx_count;
    u16 rx_status;
    u16 cur_addr;
};
static_assert(sizeof(rx_header) == 8);

// The driver area.
struct atp_priv {
    netdevice_stats stats;
    u16 saved_tx_size;      // a frame waiting in the adapter's buffer
    u8 re_tx;               // retransmissions of the current frame
    u8 tx_unit_busy;        // the adapter is transmitting
    u8 addr_mode;           // receive filter
    u8 pac_cnt_in_tx_buf;   // frames in the adapter's transmit buffer
};
#if !defined(VEMOX_HOST_TEST) || defined(__i386__)
static_assert(sizeof(atp_priv) == 100);
#endif

u8 read_nibble(u32 ioaddr, u8 offset);  // the second status read, as read
void write_reg(u32 ioaddr, u8 reg, u8 value);
void write_reg_high(u32 ioaddr, u8 reg, u8 value);
void write_reg_byte(u32 ioaddr, u8 reg, u8 value);
u16 eeprom_op(u32 ioaddr, u32 cmd);
void get_node_ID(netdevice* dev);
void hardware_init(netdevice* dev);
void trigger_send(u32 ioaddr, int length);
void write_packet(u32 ioaddr, int length, const u8* packet, int data_mode);
void read_block(u32 ioaddr, int length, u8* p, int data_mode);
void net_rx(netdevice* dev);
int net_send_packet(sk_buff* skb, netdevice* dev);
void net_interrupt(int irq, void* dev_id, register_frame* regs);
void atp_timed_checker(unsigned long data);

}  // namespace atp
