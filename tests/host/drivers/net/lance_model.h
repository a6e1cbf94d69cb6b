// A LANCE controller over a 16 KB area, as the driver sees it through its
// register seam: it reads the initialisation block and the rings by bus
// address, sends what the driver hands over, and fills receive descriptors
// with the frames a test puts on the wire.
#pragma once
#include <cstring>
#include <vector>
#include <vemox/types.h>

struct lance_model {
    u8* mem;             // the area
    u32 bus_base;        // the bus address of mem[0]
    u16 csr[4] = {0x0004, 0, 0, 0};
    int rap = 0;
    int csr0_reads = 0;
    int inits = 0;
    int resets = 0;
    bool never_idon = false;
    // What the controller read from the initialisation block.
    u16 mode = 0;
    u8 paddr[6] = {};
    u32 rx_ring = 0, tx_ring = 0;
    int rx_len = 0, tx_len = 0;
    int rx_next = 0, tx_next = 0;
    std::vector<std::vector<u8>> sent{};
    // Error word and status bits the next transmission ends with (0 = none).
    u16 tx_error = 0;
    u8 tx_status_bits = 0;

    u8* at(u32 bus) { return mem + (bus - bus_base); }
    static u32 addr(const u8* d) { return d[0] | d[1] << 8 | d[2] << 16; }

    void reset()
    {
        resets++;
        csr[0] = 0x0004;
        csr[3] = 0;
    }

    void write(int reg, u16 v)
    {
        if (reg != 0) {
            csr[reg] = v;
            return;
        }
        // Bits 0x7F00 are cleared by writing ones; the error summary follows.
        csr[0] &= u16(~(v & 0x7F00));
        csr[0] = u16((csr[0] & ~0x0040) | (v & 0x0040));
        if (v & 0x0004) {
            csr[0] = u16((csr[0] & ~0x0003) | 0x0004);
            return;
        }
        if (v & 0x0001)
            init();
        if (v & 0x0002)
            csr[0] = u16((csr[0] & ~0x0004) | 0x0002 | 0x0010 | 0x0020);
        if ((v & 0x0008) && (csr[0] & 0x0002))
            transmit();
        summary();
    }

    u16 read(int reg)
    {
        if (reg == 0)
            csr0_reads++;
        return csr[reg];
    }

    void summary()
    {
        if (csr[0] & 0x7800)
            csr[0] |= 0x8000;
        else
            csr[0] &= 0x7FFF;
    }

    void init()
    {
        inits++;
        if (never_idon)
            return;
        u32 ib = u32(csr[1]) | u32(csr[2] & 0xFF) << 16;
        u8* b = at(ib);
        mode = u16(b[0] | b[1] << 8);
        memcpy(paddr, b + 2, 6);
        u32 rdra, tdra;
        memcpy(&rdra, b + 16, 4);
        memcpy(&tdra, b + 20, 4);
        rx_ring = rdra & 0xFFFFFF;
        tx_ring = tdra & 0xFFFFFF;
        rx_len = 1 << (rdra >> 29);
        tx_len = 1 << (tdra >> 29);
        rx_next = tx_next = 0;
        csr[0] = u16((csr[0] & ~0x0004) | 0x0100);
    }

    void transmit()
    {
        for (;;) {
            u8* d = at(tx_ring + 8 * tx_next);
            if (!(d[3] & 0x80))
                break;
            s16 blen;
            memcpy(&blen, d + 4, 2);
            u8* buf = at(addr(d));
            sent.emplace_back(buf, buf + -blen);
            d[3] &= 0x7F;
            if (tx_error) {
                d[3] |= 0x40;
                memcpy(d + 6, &tx_error, 2);
                tx_error = 0;
            }
            d[3] |= tx_status_bits;
            tx_status_bits = 0;
            tx_next = (tx_next + 1) % tx_len;
            csr[0] |= 0x0200;
        }
    }

    // Puts a frame (with its 4-byte check sequence counted) into the next
    // receive descriptors; a frame longer than one buffer spans several.
    // False when the controller owned no descriptor (a missed frame).
    bool receive(const std::vector<u8>& frame, u8 error_bits = 0)
    {
        size_t total = frame.size() + 4, done = 0;
        bool first = true;
        while (done < total) {
            u8* d = at(rx_ring + 8 * rx_next);
            if (!(d[3] & 0x80)) {
                csr[0] |= 0x1000;
                summary();
                return false;
            }
            s16 blen;
            memcpy(&blen, d + 4, 2);
            size_t room = size_t(-blen), n = std::min(room, total - done);
            u8* buf = at(addr(d));
            for (size_t i = 0; i < n; i++)
                buf[i] = done + i < frame.size() ? frame[done + i] : 0xCC;  // the check sequence
            done += n;
            u8 st = first ? 0x02 : 0;
            if (done == total)
                st |= 0x01 | error_bits;
            if (error_bits && done == total)
                st |= 0x40;
            u16 mlen = u16(total & 0x0FFF);
            memcpy(d + 6, &mlen, 2);
            d[3] = st;
            first = false;
            rx_next = (rx_next + 1) % rx_len;
        }
        csr[0] |= 0x0400;
        return true;
    }
};
