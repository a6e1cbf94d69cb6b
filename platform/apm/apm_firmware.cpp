// The firmware's own power-management interface, asked in real mode as a
// PC boot loader does: the installation check, a 32-bit protected-mode
// connect, then the check again (some firmware changes its flags once
// connected). The kernel reaches the interface only through the record.
#include "apm_standin.h"
#include <asm/apm_bios.h>

struct bios_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi, eflags;
};
static_assert(sizeof(bios_regs) == 28);

extern "C" void bios_int15(bios_regs* r);

namespace platform_apm {

namespace {

constexpr char FIRMWARE_NAME[] = "opt/vemox/apm-firmware";
constexpr uint32_t CARRY = 0x1;
constexpr uint32_t SIGNATURE_PM = 0x504d;  // "PM" in BX

bool call(uint16_t function, bios_regs* r)
{
    *r = bios_regs{};
    r->eax = function;
    bios_int15(r);
    return !(r->eflags & CARRY);
}

// Version and flags from an installation check, or false without an
// interface.
bool installation_check(struct apm_bios_info* info)
{
    bios_regs r;
    if (!call(0x5300, &r) || (r.ebx & 0xffff) != SIGNATURE_PM)
        return false;
    info->version = uint16_t(r.eax);
    info->flags = uint16_t(r.ecx);
    return true;
}

}  // namespace

bool install_firmware_interface(uint32_t page_phys)
{
    uint16_t select;
    uint32_t size;
    if (!find_fw_cfg_file(FIRMWARE_NAME, &select, &size))
        return false;
    struct apm_bios_info info{};
    if (!installation_check(&info))
        return false;
    if (info.flags & APM_32_BIT_SUPPORT) {
        bios_regs r;
        call(0x5304, &r);  // a connection left by the firmware's own use; failure is normal
        if (call(0x5303, &r)) {
            info.cseg = uint16_t(r.eax);
            info.offset = r.ebx;
            info.cseg_16 = uint16_t(r.ecx);
            info.dseg = uint16_t(r.edx);
            info.cseg_len = uint16_t(r.esi);
            info.cseg_16_len = uint16_t(r.esi >> 16);
            info.dseg_len = uint16_t(r.edi);
            struct apm_bios_info again{};
            if (installation_check(&again)) {
                info.version = again.version;
                info.flags = again.flags;
            }
        } else {
            // No usable 32-bit interface after all: the kernel says so.
            info.flags &= uint16_t(~APM_32_BIT_SUPPORT);
        }
    }
    write_record(page_phys, info);
    return true;
}

}  // namespace platform_apm
