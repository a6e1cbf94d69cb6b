#include "fpu_seam.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace seam {

alignas(8) uint8_t state_area[124];
bool used_math, traced, need_resched;
uint32_t addr_limit;
std::vector<region> memory;
std::vector<uint64_t> ldt;
uint32_t fs, gs;
std::vector<int> signals;
int trap_no, error_code;
std::string log;
int bad_reads;

void reset()
{
    memset(state_area, 0, sizeof state_area);
    used_math = traced = need_resched = false;
    addr_limit = 0xC0000000;
    memory.clear();
    ldt.clear();
    fs = gs = 0;
    signals.clear();
    trap_no = error_code = -1;
    log.clear();
    bad_reads = 0;
}

i387_soft_state& state() { return *reinterpret_cast<i387_soft_state*>(state_area); }

i387_soft_state& fresh_state()
{
    reset();
    used_math = true;
    i387_soft_state& s = state();
    s.control_word = 0x037F;
    s.tag_word = 0xFFFF;
    return s;
}

emu_frame user_frame(uint32_t eip, uint32_t eflags)
{
    emu_frame f {};
    f.regs.eip = long(eip);
    f.regs.cs = 0x23;
    f.regs.ds = f.regs.es = f.regs.oldss = 0x2B;
    f.regs.eflags = long(eflags);
    return f;
}

std::vector<uint8_t>& map(uint32_t base, size_t size)
{
    for (auto& r : memory)
        if (r.base == base) {
            r.bytes.assign(size, 0);
            return r.bytes;
        }
    memory.push_back({base, std::vector<uint8_t>(size, 0)});
    return memory.back().bytes;
}

uint64_t descriptor(uint32_t base, uint32_t limit, bool granular, uint32_t type_bits)
{
    uint32_t lo = (base << 16) | (limit & 0xFFFF);
    uint32_t hi = (base & 0xFF000000) | ((base >> 16) & 0xFF) | (limit & 0xF0000) | type_bits |
                  (granular ? 0x00800000 : 0) | 0x8000 /* present */;
    return (uint64_t(hi) << 32) | lo;
}

namespace {
uint8_t* byte_at(uint32_t addr)
{
    for (auto& r : memory)
        if (addr >= r.base && addr - r.base < r.bytes.size())
            return &r.bytes[addr - r.base];
    return nullptr;
}
}  // namespace

}  // namespace seam

using namespace seam;

i387_soft_state* fpu_current_state() { return &state(); }
bool fpu_used_math() { return used_math; }
void fpu_set_used_math() { used_math = true; }
bool fpu_task_traced() { return traced; }
bool fpu_need_resched() { return need_resched; }
u32 fpu_addr_limit() { return addr_limit; }

u32 fpu_read_user(u32 addr, int size)
{
    u32 v = 0;
    for (int i = 0; i < size; i++) {
        uint8_t* b = byte_at(addr + u32(i));
        if (!b) {
            bad_reads++;
            return 0;
        }
        v |= u32(*b) << (8 * i);
    }
    return v;
}

bool fpu_copy_to_user(u32 addr, const void* from, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        uint8_t* b = byte_at(addr + i);
        if (!b)
            return false;
        *b = static_cast<const uint8_t*>(from)[i];
    }
    return true;
}

bool fpu_copy_from_user(void* to, u32 addr, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        uint8_t* b = byte_at(addr + i);
        if (!b)
            return false;
        static_cast<uint8_t*>(to)[i] = *b;
    }
    return true;
}

bool fpu_verify_write(u32, u32) { return true; }

bool fpu_descriptor(u32 selector, u32* lo, u32* hi)
{
    selector &= 0xFFFF;
    if (selector & 4) {
        if ((selector >> 3) >= ldt.size())
            return false;
        *lo = u32(ldt[selector >> 3]);
        *hi = u32(ldt[selector >> 3] >> 32);
        return true;
    }
    if ((selector | 3) != 0x23 && (selector | 3) != 0x2B)
        return false;
    uint64_t flat = descriptor(0, 0xFFFFF, true, (selector | 3) == 0x23 ? 0x00400A00 : 0x00400200);
    *lo = u32(flat);
    *hi = u32(flat >> 32);
    return true;
}

u32 fpu_read_fs() { return fs; }
u32 fpu_read_gs() { return gs; }
void fpu_record_trap(int t, int e) { trap_no = t, error_code = e; }
void fpu_send_signal(int sig) { signals.push_back(sig); }
void fpu_single_step()
{
    trap_no = 1;
    signals.push_back(5);
}
void fpu_panic(const char* why) { throw std::runtime_error(why); }

extern "C" int printk(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log += buf;
    return n;
}
