// A model of the 32-bit LAN coprocessor board for the driver tests: the
// ports (PORT at the base, channel attention at base + 4, the station
// PROM), the start-up through SCP, ISCP and SCB, the command unit walking
// the command list, the receive unit filling the RFD and RBD rings, the
// SCB status bits and the interrupt line. The chip reaches host memory by
// bus address: the kernel's mapping clears the top two bits, so the model
// puts back the top bits of the heap the buffers and the control page come
// from (the test checks that they all share them).
#pragma once
#include <cstring>
#include <vector>
#include "../../../../drivers/net/elnic.h"

namespace elnic_model {

struct port_op {
    u16 port;
    u32 value;  // ~0u for a read
    int width;
    bool operator==(const port_op& o) const { return port == o.port && value == o.value && width == o.width; }
};

struct chip {
    u16 base = 0x300;
    u8 prom[8] = {0x00, 0x00, 0x49, 0x12, 0x34, 0x56, 0, 0};
    u32 high = 0;  // top bits of host addresses
    std::vector<port_op> ops;
    std::vector<std::vector<u8>> wire;  // frames sent
    std::vector<u16> configures;         // byte counts would not tell: one entry per configure run
    std::vector<u8> last_config;
    std::vector<u8> mc_list;
    u16 mc_count = 0;
    u8 station[6] = {};
    u32 tdr_result = 0x8000;
    u16 tx_error = 0;       // status of the next transmits (no OK bit) when non-zero
    bool init_stuck = false;  // never clears the ISCP busy word
    bool cu_stuck = false;    // takes commands but never runs them
    bool loop_wire = false;   // frames sent come back in
    std::vector<u16> scb_commands;  // every SCB command taken
    u32 port_lo = 0;
    int port_half = 0;
    u32 scp = 0, scb = 0;
    bool initialised = false;
    bool ru_ready = false;
    u32 rfd = 0, rbd = 0;
    int frames_missed = 0;
    bool pending = false;

    void reset_state() { *this = chip(); }

    template <class T> T* at(u32 b) { return reinterpret_cast<T*>(uintptr_t(b | high)); }
    elnic::i596_scb* scbp() { return at<elnic::i596_scb>(scb); }

    void prom_sum()
    {
        unsigned s = 0;
        for (int i = 0; i < 7; i++)
            s += prom[i];
        prom[7] = u8(0x100 - (s & 0xff));
    }

    u8 in8(u16 port)
    {
        ops.push_back({port, ~0u, 1});
        if (port >= base + 8 && port < base + 16)
            return prom[port - base - 8];
        return 0;
    }
    void out8(u8 v, u16 port) { ops.push_back({port, v, 1}); }
    void out16(u16 v, u16 port)
    {
        ops.push_back({port, v, 2});
        if (port == base) {
            if (port_half == 0) {
                port_lo = v;
                port_half = 1;
                return;
            }
            port_half = 0;
            u32 value = port_lo | u32(v) << 16;
            if (value == 0) {
                initialised = false;
                ru_ready = false;
            } else if ((value & 0xf) == 2) {
                scp = value & ~0xfu;
            }
        } else if (port == base + 4) {
            attention();
        }
    }

    void attention()
    {
        if (!initialised) {
            auto* s = at<elnic::i596_scp>(scp);
            auto* iscp = at<elnic::i596_iscp>(s->iscp);
            scb = iscp->scb;
            if (init_stuck)
                return;
            iscp->stat = 0;
            initialised = true;
            return;
        }
        auto* sc = scbp();
        u16 cmd = sc->command;
        scb_commands.push_back(cmd);
        sc->status = u16(sc->status & ~(cmd & elnic::ACK_MASK));
        sc->command = 0;  // taken
        int ru = (cmd >> 4) & 7;
        if (ru == 4)
            ru_ready = false;
        if (ru == 1) {
            rfd = sc->rfd;
            rbd = at<elnic::i596_rfd>(rfd)->rbd;
            ru_ready = true;
            sc->status = u16(sc->status & ~0x00f0) | 0x0040;
        }
        int cu = (cmd >> 8) & 7;
        if (cu == 1)
            run_commands(sc->cmd);
    }

    void raise(u16 bits)
    {
        scbp()->status = u16(scbp()->status | bits);
        pending = true;
    }

    void run_commands(u32 addr)
    {
        if (cu_stuck)
            return;
        while (addr != elnic::I596_NULL) {
            auto* c = at<elnic::i596_cmd>(addr - 4);
            u16 status = elnic::STAT_C | elnic::STAT_OK;
            switch (c->command & 7) {
            case elnic::CmdSASetup:
                memcpy(station, reinterpret_cast<elnic::i596_sa_cmd*>(c)->eth_addr, 6);
                break;
            case elnic::CmdConfigure: {
                auto* cf = reinterpret_cast<elnic::i596_cf_cmd*>(c);
                last_config.assign(cf->i596_config, cf->i596_config + 14);
                configures.push_back(1);
                break;
            }
            case elnic::CmdMulticastList: {
                auto* mc = reinterpret_cast<elnic::i596_mc_cmd*>(c);
                mc_count = mc->mc_cnt;
                mc_list.assign(mc->mc_addrs, mc->mc_addrs + mc->mc_cnt);
                break;
            }
            case elnic::CmdTx: {
                auto* tx = reinterpret_cast<elnic::tx_cmd*>(c);
                std::vector<u8> frame;
                for (u32 t = tx->tbd; t != elnic::I596_NULL;) {
                    auto* tbd = at<elnic::i596_tbd>(t);
                    u8* d = at<u8>(tbd->data);
                    frame.insert(frame.end(), d, d + (tbd->size & 0x3fff));
                    if (tbd->size & 0x8000)
                        break;
                    t = tbd->next;
                }
                if (tx_error) {
                    status = u16(elnic::STAT_C | tx_error);
                } else {
                    wire.push_back(frame);
                    if (loop_wire)
                        receive(frame);
                }
                break;
            }
            case elnic::CmdTDR:
                reinterpret_cast<elnic::i596_tdr_cmd*>(c)->status = tdr_result;
                break;
            }
            c->status = status;
            if (c->command & elnic::CMD_INTR)
                raise(elnic::STAT_CX);
            if (c->command & elnic::CMD_EOL)
                break;
            addr = c->b_next;
        }
        raise(elnic::STAT_CNA);
    }

    // A frame from the wire, spread over as many RBDs as it needs.
    bool receive(const std::vector<u8>& frame, u16 rfd_status = elnic::STAT_C | elnic::STAT_OK)
    {
        if (!ru_ready) {
            frames_missed++;
            return false;
        }
        auto* f = at<elnic::i596_rfd>(rfd);
        f->rbd = rbd;
        size_t done = 0;
        do {
            auto* b = at<elnic::i596_rbd>(rbd);
            if (b->count & elnic::RBD_USED) {  // no buffer free
                frames_missed++;
                ru_ready = false;
                raise(elnic::STAT_RNR);
                return false;
            }
            size_t n = frame.size() - done;
            if (n > b->size)
                n = b->size;
            memcpy(at<u8>(b->b_data), frame.data() + done, n);
            done += n;
            b->count = u16(n | elnic::RBD_USED | (done == frame.size() ? elnic::RBD_EOF : 0));
            rbd = b->b_next;
        } while (done < frame.size());
        f->count = u16(frame.size());
        f->stat = rfd_status;
        raise(elnic::STAT_FR);
        if (f->cmd & elnic::CMD_EOL) {
            ru_ready = false;
            raise(elnic::STAT_RNR);
        } else {
            rfd = f->b_next;
        }
        return true;
    }
};

}  // namespace elnic_model
