// The entropy pool itself: mixing, the timing estimator, the SHA-1
// compression and extraction, and the sequence-number and SYN-cookie
// hashes built on the same primitives.
#include <vemox/random.h>
#include <vemox/string.h>
#include <vemox/wait.h>
#include <vemox/timer.h>
#include <vemox/sys.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <asm/system.h>
#include <asm/spinlock.h>
#include <uapi/errno.h>
#include "random_internal.h"
#include <vemox/export.h>

namespace {

random_state pool_state;

constexpr u32 twist_poly = 0xEDB88320;
constexpr u32 twist_table[8] = {
    0,
    twist_poly >> 2,
    twist_poly >> 1,
    (twist_poly >> 1) ^ (twist_poly >> 2),
    twist_poly,
    twist_poly ^ (twist_poly >> 2),
    twist_poly ^ (twist_poly >> 1),
    twist_poly ^ (twist_poly >> 1) ^ (twist_poly >> 2),
};

constexpr u32 rotl(u32 x, unsigned n) { return n ? (x << n) | (x >> (32 - n)) : x; }

}  // namespace

random_state* const random_pool = &pool_state;
timer_rand_state keyboard_timer_state, mouse_timer_state, extract_timer_state;
waitqueue* random_read_wait;
waitqueue* random_write_wait;
waitqueue* random_poll_wait;

void add_entropy_words(random_state* r, u32 x, u32 y)
{
    unsigned i = (r->add_ptr - 2) & (POOLWORDS - 1);
    r->add_ptr = i;
    r->input_rotate = (r->input_rotate + (i ? 7 : 14)) & 31;
    x = rotl(x, r->input_rotate);
    y = rotl(y, r->input_rotate);
    const u32* p = r->pool;
    x ^= p[(i + 104) & 127] ^ p[(i + 77) & 127] ^ p[(i + 52) & 127] ^ p[(i + 26) & 127] ^
         p[i + 1] ^ p[(i + 2) & 127];
    y ^= p[(i + 103) & 127] ^ p[(i + 76) & 127] ^ p[(i + 51) & 127] ^ p[(i + 25) & 127] ^ p[i];
    x = (x >> 3) ^ twist_table[x & 7];
    r->pool[i + 1] = x;
    y ^= x;
    y = (y >> 3) ^ twist_table[y & 7];
    r->pool[i] = y;
}

// The count is changed under its own lock with interrupts off, so that a
// credit from an interrupt never undoes a concurrent debit and two
// extractions at once can never wrap it.
namespace {
spinlock_t entropy_count_lock = SPIN_LOCK_UNLOCKED;
struct [[nodiscard]] count_guard {
    unsigned long flags;
    count_guard()
    {
        flags = __save_flags_fn();
        __cli();
        spin_lock(&entropy_count_lock);
    }
    ~count_guard()
    {
        spin_unlock(&entropy_count_lock);
        __restore_flags_fn(flags);
    }
};
u32 clamped(u32 count) { return count > u32(POOLBITS) ? u32(POOLBITS) : count; }
}  // namespace

u32 credit_entropy_store(random_state* r, int n)
{
    count_guard g;
    s64 v = s64(clamped(r->entropy_count)) + n;
    r->entropy_count = v < 0 ? 0 : v > POOLBITS ? u32(POOLBITS) : u32(v);
    return r->entropy_count;
}

// Takes bits from the count: all of them when the count holds them, else
// whatever is there.
static void debit_entropy_store(random_state* r, u64 bits)
{
    count_guard g;
    u32 have = clamped(r->entropy_count);
    r->entropy_count = bits <= have ? u32(have - bits) : 0;
}

static u32 abs32(s32 v) { return v < 0 ? u32(-s64(v)) : u32(v); }

void add_timer_randomness_at(random_state* r, timer_rand_state* state, u32 num, u32 time)
{
    add_entropy_words(r, num, time);
    if (r->entropy_count < u32(POOLBITS) && !(state->flags & RANDOM_NO_CREDIT)) {
        s32 delta = s32(time - state->last_time);
        state->last_time = time;
        s32 delta2 = delta - state->last_delta;
        state->last_delta = delta;
        s32 delta3 = delta2 - state->last_delta2;
        state->last_delta2 = delta2;
        u32 d = abs32(delta);
        if (abs32(delta2) < d)
            d = abs32(delta2);
        if (abs32(delta3) < d)
            d = abs32(delta3);
        d = (d >> 1) & 0xFFF;
        int bits = 0;
        while (d > 1) {
            d >>= 1;
            bits++;
        }
        credit_entropy_store(r, bits);
    }
    if (r->entropy_count >= 8) {
        wake_up_interruptible(&random_read_wait);
        wake_up_interruptible(&random_poll_wait);
    }
}

void add_timer_randomness(random_state* r, timer_rand_state* state, u32 num)
{
    u32 time;
    if (boot_cpu_data.x86_capability & X86_FEATURE_TSC) {
        u32 low, high;
        asm volatile("rdtsc" : "=a"(low), "=d"(high));
        time = low;
        num ^= high;
    } else {
        time = u32(jiffies);
    }
    add_timer_randomness_at(r, state, num, time);
}

// SHA-1 compression (one 64-byte block) of the standard.
void SHATransform(u32 digest[5], const u32 data[16], u32 W[80])
{
    for (int i = 0; i < 16; i++)
        W[i] = data[i];
    for (int i = 16; i < 80; i++)
        W[i] = rotl(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);
    u32 A = digest[0], B = digest[1], C = digest[2], D = digest[3], E = digest[4];
    for (int i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20) {
            f = D ^ (B & (C ^ D));
            k = 0x5A827999;
        } else if (i < 40) {
            f = B ^ C ^ D;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (B & C) | (D & (B | C));
            k = 0x8F1BBCDC;
        } else {
            f = B ^ C ^ D;
            k = 0xCA62C1D6;
        }
        u32 t = rotl(A, 5) + f + E + W[i] + k;
        E = D;
        D = C;
        C = rotl(B, 30);
        B = A;
        A = t;
    }
    digest[0] += A;
    digest[1] += B;
    digest[2] += C;
    digest[3] += D;
    digest[4] += E;
}

namespace {
constexpr u32 sha_init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
}

ssize_t extract_entropy(random_state* r, void* buf, size_t nbytes, bool to_user)
{
    add_timer_randomness(r, &extract_timer_state, u32(nbytes));
    // The bit count is 64 bits wide: nbytes * 8 does not fit 32 bits for
    // requests of 512 MB and more.
    debit_entropy_store(r, u64(nbytes) * 8);
    if (r->entropy_count < 8) {
        wake_up_interruptible(&random_write_wait);
        wake_up_interruptible(&random_poll_wait);
    }
    ssize_t ret = 0;
    u32 work[85];  // 5 state words and 80 schedule words
    u32* h = work;
    u32* W = work + 5;
    char* out = static_cast<char*>(buf);
    while (nbytes) {
        memcpy(h, sha_init, sizeof(sha_init));
        for (int i = 0; i < POOLWORDS; i += 16)
            SHATransform(h, r->pool + i, W);
        for (int k = 0; k < 2; k++) {
            add_entropy_words(r, h[k], h[k + 3]);
            h[k] ^= h[k + 3];
        }
        add_entropy_words(r, h[2], u32(reinterpret_cast<unsigned long>(out)));
        h[2] ^= h[2] >> 16;
        u8 chunk[10];
        memcpy(chunk, &h[0], 4);
        memcpy(chunk + 4, &h[1], 4);
        chunk[8] = u8(h[2]);
        chunk[9] = u8(h[2] >> 8);
        size_t n = nbytes < 10 ? nbytes : 10;
        if (to_user) {
            unsigned long left = copy_to_user(out, chunk, n);
            if (left) {
                if (left == n)
                    ret = ret ? ret : -EFAULT;
                else
                    ret += ssize_t(n - left);
                break;
            }
        } else {
            memcpy(out, chunk, n);
        }
        nbytes -= n;
        out += n;
        ret += ssize_t(n);
        add_timer_randomness(r, &extract_timer_state, u32(nbytes));
        if (to_user && random_need_resched()) {
            if (random_signal_pending()) {
                if (!ret)
                    ret = -EINTR;
                break;
            }
            random_schedule();
        }
    }
    memset(work, 0, sizeof(work));
    return ret;
}

void get_random_bytes(void* buf, int nbytes)
{
    if (nbytes > 0)
        extract_entropy(&pool_state, buf, size_t(nbytes), false);
}

void rand_clear_pool()
{
    memset(&pool_state, 0, sizeof(pool_state));
    timeval tv;
    random_time_of_day(&tv);
    add_entropy_words(&pool_state, u32(tv.tv_sec), u32(tv.tv_usec));
    const u32* p = reinterpret_cast<const u32*>(&system_utsname);
    static_assert(sizeof(system_utsname) >= 384);
    for (int i = 0; i < 384 / 4; i += 2)
        add_entropy_words(&pool_state, p[i], p[i + 1]);
}

// ---- TCP sequence numbers and SYN cookies ----

namespace {
constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
constexpr u32 K2 = 0x5A827999, K3 = 0x6ED9EBA1;
}  // namespace

u32 halfMD4Transform(const u32 buf[4], const u32 in[8])
{
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    auto round = [&](auto f, u32 k, const int order[8], const int shifts[4]) {
        for (int s = 0; s < 8; s += 4) {
            a = rotl(a + f(b, c, d) + in[order[s]] + k, shifts[0]);
            d = rotl(d + f(a, b, c) + in[order[s + 1]] + k, shifts[1]);
            c = rotl(c + f(d, a, b) + in[order[s + 2]] + k, shifts[2]);
            b = rotl(b + f(c, d, a) + in[order[s + 3]] + k, shifts[3]);
        }
    };
    static const int o1[8] = {0, 1, 2, 3, 4, 5, 6, 7}, s1[4] = {3, 7, 11, 19};
    static const int o2[8] = {1, 3, 5, 7, 0, 2, 4, 6}, s2[4] = {3, 5, 9, 13};
    static const int o3[8] = {3, 7, 2, 6, 1, 5, 0, 4}, s3[4] = {3, 9, 11, 15};
    round(F, 0, o1, s1);
    round(G, K2, o2, s2);
    round(H, K3, o3, s3);
    return buf[1] + b;
}

namespace {
constexpr int REKEY_INTERVAL = 300;
u32 seq_secret[12];
u32 seq_count;
long seq_rekey_time;
bool seq_keyed;

u32 syncookie_secret[2][16 - 3 + 5];
bool syncookie_init;

// SHA-1 compression of the connection's words and one half of the secret;
// the second half's hash also takes the count.
u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
    u32 tmp[16 + 5];
    memcpy(tmp + 3, syncookie_secret[c], sizeof(syncookie_secret[c]));
    tmp[0] = saddr;
    tmp[1] = daddr;
    tmp[2] = (u32(sport) << 16) + dport;
    if (c)
        tmp[3] = count;
    u32 work[80];
    SHATransform(tmp + 16, tmp, work);
    return tmp[17];
}
}  // namespace

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
    timeval tv;
    random_time_of_day(&tv);
    if (!seq_keyed || tv.tv_sec - seq_rekey_time > REKEY_INTERVAL) {
        seq_rekey_time = tv.tv_sec;
        get_random_bytes(seq_secret + 3, sizeof(seq_secret) - 12);
        seq_count = u32(tv.tv_sec / REKEY_INTERVAL) << 24;
        seq_keyed = true;
    }
    seq_secret[0] = saddr;
    seq_secret[1] = daddr;
    seq_secret[2] = (u32(sport) << 16) + dport;
    u32 seq = halfMD4Transform(seq_secret + 8, seq_secret);
    return (seq & 0xFFFFFF) + seq_count + u32(tv.tv_sec) * 1000000u + u32(tv.tv_usec);
}

u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 count,
                          u32 data)
{
    if (!syncookie_init) {
        get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
        syncookie_init = true;
    }
    u32 h1 = cookie_hash(saddr, daddr, sport, dport, 0, 0);
    u32 h2 = cookie_hash(saddr, daddr, sport, dport, count, 1);
    return sseq + h1 + (count << 24) + ((h2 + data) & 0xFFFFFF);
}

u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq,
                         u32 count, u32 maxcount)
{
    if (!syncookie_init)
        return u32(-1);
    cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    u32 diff = (count - (cookie >> 24)) & 0xFF;
    if (diff >= maxcount)
        return u32(-1);
    return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & 0xFFFFFF;
}

// What modules may link against from this file.
namespace {
EXPORT_SYMBOL(get_random_bytes);
EXPORT_SYMBOL(secure_tcp_sequence_number);
}  // namespace
