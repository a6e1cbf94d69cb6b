// The serial driver's records: the port configurations (rs_table), the open
// port record and the UART register set. The open-port image is copied to
// user space by ioctl 0x5458, so its layout is fixed.
#pragma once
#include <vemox/types.h>
#include <vemox/tty.h>
#include <uapi/serial.h>

constexpr int NR_PORTS = 32;
constexpr int SERIAL_MAGIC = 0x5301;
constexpr int SSTATE_MAGIC = 0x5302;
constexpr int BASE_BAUD = 1843200 / 16;

// UART registers, as offsets from the port.
constexpr u16 UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_DLM = 1, UART_IER = 1, UART_IIR = 2,
              UART_FCR = 2, UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6,
              UART_SCR = 7;
constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08;
constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
             UART_MCR_LOOP = 0x10;
constexpr u8 UART_LCR_WLEN5 = 0x00, UART_LCR_WLEN8 = 0x03, UART_LCR_STOP = 0x04,
             UART_LCR_PARITY = 0x08, UART_LCR_EPAR = 0x10, UART_LCR_SPAR = 0x20,
             UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80;
constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
             UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40;
constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04,
             UART_MSR_DDCD = 0x08, UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40,
             UART_MSR_DCD = 0x80, UART_MSR_ANY_DELTA = 0x0F;
constexpr u8 UART_IIR_NO_INT = 0x01;
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
             UART_FCR7_64BYTE = 0x20, UART_FCR_TRIGGER_1 = 0x00, UART_FCR_TRIGGER_8 = 0x80;
constexpr u8 UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80;

struct async_icount {
    u32 cts, dsr, rng, dcd, tx, rx;
    u32 frame, parity, overrun, brk, buf_overrun;
};
static_assert(sizeof(async_icount) == 44);

struct async_struct;

// One port configuration.
struct serial_state {
    int magic;
    int baud_base;
    int port;
    int irq;
    u32 flags;
    int hub6;
    int type;
    int line;
    int xmit_fifo_size;
    int custom_divisor;
    int count;
    u16 close_delay;
    u16 closing_wait;
    async_icount icount;
    termios normal_termios;
    termios callout_termios;
    async_struct* info;
};

// One open port.
struct async_struct {
    int magic;
    int port;
    int hub6;
    u32 flags;
    int xmit_fifo_size;
    serial_state* state;
    tty_struct* tty;
    int read_status_mask;
    int ignore_status_mask;
    int timeout;
    int quot;
    int x_char;
    int close_delay;
    u16 closing_wait;
    u16 unused;
    int IER;
    int MCR;
    unsigned long event;
    unsigned long last_active;
    int line;
    int blocked_open;
    int session;
    int pgrp;
    unsigned char* xmit_buf;
    int xmit_head;
    int xmit_tail;
    int xmit_cnt;
    tqueue_entry tqueue;
    waitqueue* open_wait;
    waitqueue* close_wait;
    waitqueue* delta_msr_wait;
    async_struct* next_port;
    async_struct* prev_port;
};
static_assert(__builtin_offsetof(async_struct, state) == 20);
static_assert(__builtin_offsetof(async_struct, closing_wait) == 52);
static_assert(__builtin_offsetof(async_struct, IER) == 56);
static_assert(__builtin_offsetof(async_struct, xmit_buf) == 88);
static_assert(__builtin_offsetof(async_struct, tqueue) == 104);
static_assert(__builtin_offsetof(async_struct, open_wait) == 120);
static_assert(sizeof(async_struct) == 140);

// The standard PC port addresses of the 32 lines (0: none).
constexpr u16 serial_line_ports[NR_PORTS] = {
    0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x1A0, 0x1A8, 0x1B0, 0x1B8, 0x2A0, 0x2A8, 0x2B0,
    0x2B8, 0x330, 0x338, 0,     0,     0x100, 0x108, 0x110, 0x118, 0x120, 0x128,
    0x130, 0x138, 0x140, 0x148, 0x150, 0x158, 0x160, 0x168, 0x170, 0x178};

// The serial console record (serial_console.cpp): its line and the control
// flags chosen for the first open of that line.
struct console;
console* serial_console_record();

// The interrupts the serial driver has enabled on line's UART (its IER
// copy), or -1 while the driver has no port record for the line. The
// console's polled write puts these back when it is done.
int serial_driver_ier(int line);

int register_serial(serial_struct* req);
void unregister_serial(int line);
