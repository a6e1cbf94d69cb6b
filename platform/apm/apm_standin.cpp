// The loader's scripted power-management firmware: finds the script in
// fw_cfg, copies the interface below 640 KB and describes it in the boot
// page.
#include "apm_standin.h"
#include <asm/apm_bios.h>
#include <asm/bootparam.h>

extern "C" {
extern const char apm_stub_start[], apm_stub_end[], apm_stub_script[];
extern uint32_t apm_stub_script_count;
}

namespace platform_apm {

namespace {

constexpr uint16_t FW_CFG_CTL = 0x510, FW_CFG_DATA = 0x511;
constexpr uint16_t FW_CFG_SIGNATURE = 0x0000, FW_CFG_FILE_DIR = 0x0019;
constexpr char SCRIPT_NAME[] = "opt/vemox/apm-script";
constexpr int MAX_RECORDS = 64;
constexpr uint32_t MAX_SCRIPT = 4096;

inline void outw(uint16_t v, uint16_t port) { asm volatile("outw %0,%1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port));
    return v;
}

template <typename T> T peek(uint32_t a) { return *reinterpret_cast<volatile T*>(a); }
template <typename T> void poke(uint32_t a, T v) { *reinterpret_cast<volatile T*>(a) = v; }

void fw_select(uint16_t key) { outw(key, FW_CFG_CTL); }
void fw_read(void* buf, uint32_t n)
{
    auto* p = static_cast<uint8_t*>(buf);
    for (uint32_t i = 0; i < n; i++)
        p[i] = inb(FW_CFG_DATA);
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

bool find_fw_cfg_file(const char* wanted, uint16_t* select, uint32_t* size)
{
    char sig[4];
    fw_select(FW_CFG_SIGNATURE);
    fw_read(sig, 4);
    if (sig[0] != 'Q' || sig[1] != 'E' || sig[2] != 'M' || sig[3] != 'U')
        return false;
    fw_select(FW_CFG_FILE_DIR);
    uint8_t count[4];
    fw_read(count, 4);
    uint32_t n = be32(count);
    bool found = false;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t entry[64];
        fw_read(entry, 64);
        const char* name = reinterpret_cast<const char*>(entry + 8);
        uint32_t j = 0;
        while (j < 56 && wanted[j] && name[j] == wanted[j])
            j++;
        if (!found && !wanted[j] && j < 56 && !name[j]) {
            *size = be32(entry);
            *select = uint16_t(entry[4] << 8 | entry[5]);
            found = true;
        }
    }
    return found;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A number at text[*at]; false when there is none.
bool number(const char* text, uint32_t len, uint32_t* at, uint32_t* value)
{
    while (*at < len && is_space(text[*at]))
        (*at)++;
    uint32_t base = 10, v = 0, digits = 0;
    if (*at + 1 < len && text[*at] == '0' && (text[*at + 1] == 'x' || text[*at + 1] == 'X')) {
        base = 16;
        *at += 2;
    }
    for (; *at < len; (*at)++, digits++) {
        char c = text[*at];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            break;
        v = v * base + d;
    }
    *value = v;
    return digits > 0;
}

bool word(const char* text, uint32_t len, uint32_t at, const char* w)
{
    uint32_t i = 0;
    for (; w[i]; i++)
        if (at + i >= len || text[at + i] != w[i])
            return false;
    return at + i == len || is_space(text[at + i]) || text[at + i] == '\n';
}

}  // namespace

int parse_script(const char* text, uint32_t len, uint16_t (*records)[6], int max_records)
{
    int n = 0;
    uint32_t at = 0;
    while (at < len) {
        uint32_t end = at;
        while (end < len && text[end] != '\n')
            end++;
        while (at < end && is_space(text[at]))
            at++;
        if (at < end && text[at] != '#') {
            static const struct {
                const char* name;
                uint16_t op;
                int args, required;
            } ops[] = {{"status", 1, 5, 5}, {"event", 2, 2, 1}, {"wait", 3, 1, 1}};
            bool known = false;
            for (auto& op : ops) {
                if (!word(text, end, at, op.name))
                    continue;
                known = true;
                if (n == max_records)
                    return -1;
                uint16_t* r = records[n];
                r[0] = op.op;
                for (int i = 1; i < 6; i++)
                    r[i] = 0;
                uint32_t p = at;
                while (p < end && !is_space(text[p]))
                    p++;
                int got = 0;
                uint32_t v;
                while (got < op.args && number(text, end, &p, &v))
                    r[1 + got++] = uint16_t(v);
                if (got < op.required)
                    return -1;
                if (op.op == 1) {
                    // status AC BATTERY FLAG PERCENT TIME: as the firmware
                    // returns them in BX, CX and DX.
                    uint16_t ac = r[1], battery = r[2], flag = r[3], percent = r[4], time = r[5];
                    r[1] = uint16_t(ac << 8 | (battery & 0xff));
                    r[2] = uint16_t(flag << 8 | (percent & 0xff));
                    r[3] = time;
                    r[4] = r[5] = 0;
                }
                while (p < end && is_space(text[p]))
                    p++;
                if (p < end && text[p] != '#')
                    return -1;
                n++;
                break;
            }
            if (!known)
                return -1;
        }
        at = end + 1;
    }
    return n;
}

bool install(uint32_t page_phys)
{
    uint16_t select;
    uint32_t size;
    if (!find_fw_cfg_file(SCRIPT_NAME, &select, &size))
        return install_firmware_interface(page_phys);
    static char text[MAX_SCRIPT];
    if (size > MAX_SCRIPT)
        size = MAX_SCRIPT;
    fw_select(select);
    fw_read(text, size);

    // Below the extended BIOS data area, on a page of its own, hidden from
    // the kernel by the lowered base-memory size.
    uint32_t stub_size = uint32_t(apm_stub_end - apm_stub_start);
    uint32_t base_k = peek<uint16_t>(0x413);
    uint32_t top = (base_k * 1024) & ~0xfffu;
    uint32_t where = (top - stub_size) & ~0xfffu;
    auto* dst = reinterpret_cast<char*>(where);
    for (uint32_t i = 0; i < stub_size; i++)
        dst[i] = apm_stub_start[i];
    auto* records = reinterpret_cast<uint16_t(*)[6]>(where + uint32_t(apm_stub_script - apm_stub_start));
    int n = parse_script(text, size, records, MAX_RECORDS);
    if (n < 0)
        n = 0;
    poke<uint32_t>(where + uint32_t(reinterpret_cast<const char*>(&apm_stub_script_count) - apm_stub_start),
                   uint32_t(n));
    poke<uint16_t>(0x413, uint16_t(where / 1024));

    struct apm_bios_info info{};
    info.version = 0x0102;
    info.cseg = uint16_t(where >> 4);
    info.offset = 0;
    info.cseg_16 = info.cseg;
    info.dseg = info.cseg;
    info.flags = APM_16_BIT_SUPPORT | APM_32_BIT_SUPPORT;
    info.cseg_len = uint16_t(stub_size);
    info.cseg_16_len = uint16_t(stub_size);
    info.dseg_len = uint16_t(stub_size);
    write_record(page_phys, info);
    return true;
}

void write_record(uint32_t page_phys, const struct apm_bios_info& info)
{
    auto* out = reinterpret_cast<volatile uint8_t*>(page_phys + bootparam::APM_BIOS_INFO);
    const auto* in = reinterpret_cast<const uint8_t*>(&info);
    for (uint32_t i = 0; i < sizeof info; i++)
        out[i] = in[i];
}

}  // namespace platform_apm
