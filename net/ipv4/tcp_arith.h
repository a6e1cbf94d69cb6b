// The arithmetic of TCP's data path on plain numbers: segment sizes,
// windows, round-trip estimation, time-outs, congestion thresholds and the
// option layouts. Nothing here touches a sock, so each rule can be checked
// on its own.
#pragma once
#include <vemox/tcp.h>
#include <asm/byteorder.h>

// Segment size for a path MTU: what is left after the network and TCP
// headers, limited to the negotiated bound, less the room taken by time
// stamps and IP options; never below 8 bytes.
constexpr int tcp_mss_for_pmtu(u32 pmtu, int net_header_len, int mss_limit, int header_len, int ip_options_len)
{
    int mss = (int)pmtu - net_header_len - 20;
    if (mss > mss_limit)
        mss = mss_limit;
    mss -= header_len - 20;
    mss -= ip_options_len;
    return mss < 8 ? 8 : mss;
}

// Keeps the last advertised window while it stays within a segment of the
// free space; otherwise offers the free space in whole segments.
constexpr u32 tcp_window_choice(u32 rcv_wnd, int free_space, int mss)
{
    if ((int)rcv_wnd <= free_space - mss || (int)rcv_wnd > free_space)
        return (u32)(free_space / mss) * mss;
    return rcv_wnd;
}

// min(rto << shift, TCP_RTO_MAX) without overflowing the shift.
constexpr u32 tcp_backoff_time(u32 rto, u32 shift)
{
    if (shift >= 31 || rto > (TCP_RTO_MAX >> (shift > 14 ? 14 : shift)))
        return TCP_RTO_MAX;
    u32 t = rto << shift;
    return t > TCP_RTO_MAX ? TCP_RTO_MAX : t;
}

// Feeds one round-trip sample m (ticks, at least 1) into the smoothed
// estimate (srtt in ticks x 8) and mean deviation (rttvar in ticks x 4).
constexpr void tcp_rtt_sample(u32& srtt, u32& rttvar, s32 m)
{
    if (m <= 0)
        m = 1;
    if (srtt != 0) {
        m -= (s32)(srtt >> 3);
        srtt += m;
        if (m < 0)
            m = -m;
        m -= (s32)(rttvar >> 2);
        rttvar += m;
    } else {
        srtt = (u32)m << 3;
        rttvar = (u32)m << 2;
    }
}

// The retransmission time-out from the estimates, before bounding.
constexpr u32 tcp_rto_from(u32 srtt, u32 rttvar, u32 cwnd)
{
    u32 rto = (srtt >> 3) + rttvar;
    u32 shift = cwnd ? cwnd - 1 : 0;
    return rto + (rto >> 2) + (shift >= 32 ? 0 : rto >> shift);
}

constexpr u32 tcp_rto_bound(u32 rto)
{
    return rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto < TCP_RTO_MIN ? TCP_RTO_MIN : rto;
}

// Half the flight, counted in segments of the offered window or the
// congestion window, whichever is smaller; at least 2.
constexpr u32 tcp_halved_threshold(u32 snd_wnd, u32 mss, u32 cwnd)
{
    u32 w = snd_wnd / (mss ? mss : 1);
    if (w > cwnd)
        w = cwnd;
    w /= 2;
    return w < 2 ? 2 : w;
}

// Window growth for one acknowledgement of new data: one segment per ACK
// up to the threshold, then one segment per window.
constexpr void tcp_cwnd_grow(u32& cwnd, u16& counter, u32 ssthresh)
{
    if (cwnd <= ssthresh) {
        cwnd++;
    } else if (counter < cwnd) {
        counter++;
    } else {
        cwnd++;
        counter = 0;
    }
}

// The delayed-ACK time-out from the gap m since the previous data (ticks,
// at least 1): a gap longer than the retransmission time-out takes that;
// otherwise the time-out follows the gaps.
constexpr u32 tcp_delack_next(u32 ack_timeout, u32 m, u32 rto)
{
    if (m > rto)
        return rto;
    return ((ack_timeout & ~TCP_QUICKACK) >> 1) + m;
}

// Option flags a SYN or SYN-ACK offers.
constexpr int TCPOPT_FLAG_TS = 1;
constexpr int TCPOPT_FLAG_SACK = 2;
constexpr int TCPOPT_FLAG_WSCALE = 4;

// Header length of a SYN or SYN-ACK with the offered options.
constexpr int tcp_syn_header_len(int opts)
{
    int len = 24;
    if (opts & TCPOPT_FLAG_TS)
        len += 12;
    else if (opts & TCPOPT_FLAG_SACK)
        len += 4;
    if (opts & TCPOPT_FLAG_WSCALE)
        len += 4;
    return len;
}

static inline void tcp_put32(u8* p, u32 v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// Writes a SYN's options after its 20-byte header; returns the bytes
// written (header length − 20).
static inline int tcp_syn_build_options(u8* p, u32 mss, int opts, u32 wscale, u32 tsval, u32 tsecr)
{
    u8* start = p;
    *p++ = 2;
    *p++ = 4;
    *p++ = mss >> 8;
    *p++ = mss;
    if (opts & TCPOPT_FLAG_TS) {
        if (opts & TCPOPT_FLAG_SACK) {
            *p++ = 4;
            *p++ = 2;
        } else {
            *p++ = 1;
            *p++ = 1;
        }
        *p++ = 8;
        *p++ = 10;
        tcp_put32(p, tsval);
        tcp_put32(p + 4, tsecr);
        p += 8;
    } else if (opts & TCPOPT_FLAG_SACK) {
        *p++ = 1;
        *p++ = 1;
        *p++ = 4;
        *p++ = 2;
    }
    if (opts & TCPOPT_FLAG_WSCALE) {
        *p++ = 1;
        *p++ = 3;
        *p++ = 3;
        *p++ = wscale;
    }
    return p - start;
}

// Writes the options of an ordinary segment: the time stamp when agreed,
// then `nblocks` SACK blocks (pairs of start, end); returns the bytes
// written.
static inline int tcp_build_options(u8* p, bool ts, u32 tsval, u32 tsecr, const tcp_sack_block* blocks, int nblocks)
{
    u8* start = p;
    if (ts) {
        *p++ = 1;
        *p++ = 1;
        *p++ = 8;
        *p++ = 10;
        tcp_put32(p, tsval);
        tcp_put32(p + 4, tsecr);
        p += 8;
    }
    if (nblocks > 0) {
        *p++ = 1;
        *p++ = 1;
        *p++ = 5;
        *p++ = 2 + 8 * nblocks;
        for (int i = 0; i < nblocks; i++) {
            tcp_put32(p, blocks[i].start_seq);
            tcp_put32(p + 4, blocks[i].end_seq);
            p += 8;
        }
    }
    return p - start;
}

// The first option word of a segment that carries only a time stamp:
// NOP, NOP, kind 8, length 10.
constexpr u32 TCP_TSOPT_WORD = 0x0101080A;

// Bits of a header's fourth word (host order) that header prediction
// compares: data offset, the flags except PSH and the two top bits, and
// the window.
constexpr u32 TCP_PREDICTION_MASK = 0xF037FFFF;

// The word a segment's fourth header word (as it lies in memory, masked)
// must equal for the fast path: the usual header length, ACK alone, and
// the current send window. NOTE: the window is the scaled one, so with
// window scaling the fast path seldom matches and the slow path works.
static inline u32 tcp_prediction_word(int header_len, u32 snd_wnd)
{
    return htonl(((u32)(header_len / 4) << 28) | 0x00100000 | snd_wnd);
}

// Ticks after which a stored time stamp is too old to judge wrapping.
constexpr u32 TCP_PAWS_24DAYS = 24u * 86400 * 100;

// Whether a segment is refused as carrying an old time stamp: its TSval is
// before the recent one that is less than 24 days old, and it carries data
// (pure ACKs pass).
constexpr bool tcp_paws_reject(u32 ts_val, u32 ts_recent, u32 recent_age, bool has_data)
{
    return (s32)(ts_val - ts_recent) < 0 && recent_age < TCP_PAWS_24DAYS && has_data;
}

// Whether [seq, end_seq) is acceptable to a receiver expecting rcv_nxt with
// rcv_wnd offered from rcv_adv_base; fin: the segment carries a FIN (and
// no SYN). A FIN without data at rcv_nxt takes no room in the buffer: it
// is taken with the window closed too, or a reader that has every byte
// would not see the end of the stream while its window stays shut.
constexpr bool tcp_sequence_ok(u32 rcv_nxt, u32 rcv_wnd, u32 rcv_adv_base, u32 seq, u32 end_seq,
                               bool fin = false)
{
    if (seq == rcv_nxt)
        return rcv_wnd != 0 || end_seq == seq || (fin && end_seq == seq + 1);
    u32 right = rcv_adv_base + rcv_wnd;
    return (rcv_wnd != 0 && (s32)(end_seq - rcv_nxt) > 0 && (s32)(seq - right) < 0) ||
           (seq == right && end_seq == seq);
}
