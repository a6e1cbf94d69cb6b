// Serial port records shared with user space (ioctls 0x541E/0x541F,
// 0x545A/0x545B and 0x545D) and the port flag bits they carry.
#pragma once
#include <stdint.h>

struct serial_struct {
    int32_t type;
    int32_t line;
    int32_t port;
    int32_t irq;
    int32_t flags;
    int32_t xmit_fifo_size;
    int32_t custom_divisor;
    int32_t baud_base;
    uint16_t close_delay;
    uint8_t reserved_char[2];
    int32_t hub6;
    uint16_t closing_wait;
    uint16_t closing_wait2;
    int32_t reserved[4];
};
static_assert(sizeof(serial_struct) == 60);
static_assert(__builtin_offsetof(serial_struct, hub6) == 36);
static_assert(__builtin_offsetof(serial_struct, closing_wait) == 40);

struct serial_multiport_struct {
    int32_t irq;
    int32_t port1;
    uint8_t mask1, match1;
    int32_t port2;
    uint8_t mask2, match2;
    int32_t port3;
    uint8_t mask3, match3;
    int32_t port4;
    uint8_t mask4, match4;
    int32_t port_monitor;
    int32_t reserved[32];
};
static_assert(sizeof(serial_multiport_struct) == 168);
static_assert(__builtin_offsetof(serial_multiport_struct, port4) == 28);
static_assert(__builtin_offsetof(serial_multiport_struct, port_monitor) == 36);

struct serial_icounter_struct {
    int32_t cts, dsr, rng, dcd;
    int32_t rx, tx;
    int32_t frame, overrun, parity, brk;
    int32_t buf_overrun;
};
static_assert(sizeof(serial_icounter_struct) == 44);

// UART types.
constexpr int PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3,
              PORT_16550A = 4, PORT_CIRRUS = 5, PORT_16650 = 6, PORT_16650V2 = 7,
              PORT_16750 = 8, PORT_MAX = 9;

// Port flags.
constexpr uint32_t ASYNC_HUP_NOTIFY = 0x0001, ASYNC_FOURPORT = 0x0002, ASYNC_SAK = 0x0004,
                   ASYNC_SPLIT_TERMIOS = 0x0008, ASYNC_SPD_MASK = 0x1030,
                   ASYNC_SPD_HI = 0x0010, ASYNC_SPD_VHI = 0x0020, ASYNC_SPD_SHI = 0x1000,
                   ASYNC_SPD_WARP = 0x1010, ASYNC_SPD_CUST = 0x0030,
                   ASYNC_SKIP_TEST = 0x0040, ASYNC_AUTO_IRQ = 0x0080,
                   ASYNC_SESSION_LOCKOUT = 0x0100, ASYNC_PGRP_LOCKOUT = 0x0200,
                   ASYNC_CALLOUT_NOHUP = 0x0400, ASYNC_HARDPPS_CD = 0x0800,
                   ASYNC_LOW_LATENCY = 0x2000, ASYNC_FLAGS = 0x3FFF,
                   ASYNC_USR_MASK = 0x3430;
constexpr uint32_t ASYNC_INITIALIZED = 0x80000000, ASYNC_CALLOUT_ACTIVE = 0x40000000,
                   ASYNC_NORMAL_ACTIVE = 0x20000000, ASYNC_BOOT_AUTOCONF = 0x10000000,
                   ASYNC_CLOSING = 0x08000000, ASYNC_CTS_FLOW = 0x04000000,
                   ASYNC_CHECK_CD = 0x02000000, ASYNC_SHARE_IRQ = 0x01000000;
