// The image's switches as constexpr values. The build forces the image's
// header from configs/ into every kernel file; this adds the C++ spelling so
// code can ask `if constexpr (config::smp)` as well as `#if CONFIG_SMP`.
// Code asks for a feature by name, never for an image by name.
#pragma once

#ifndef CONFIG_IMAGE_NAME
#error "no image configuration: the build must force one of configs/*.h"
#endif

namespace config {
constexpr bool smp = CONFIG_SMP;
constexpr bool m686 = CONFIG_M686;
constexpr bool bigmem = CONFIG_BIGMEM;
constexpr bool math_emulation = CONFIG_MATH_EMULATION;
constexpr bool quota = CONFIG_QUOTA;
constexpr bool process_acct = CONFIG_BSD_PROCESS_ACCT;
constexpr bool kmod = CONFIG_KMOD;
constexpr bool modversions = CONFIG_MODVERSIONS;
constexpr bool mtrr = CONFIG_MTRR;
constexpr bool io_apic = CONFIG_X86_IO_APIC;
constexpr bool apm = CONFIG_APM;
constexpr bool install_build = CONFIG_INSTALL_BUILD;
constexpr bool atapi_cdrom = CONFIG_ATAPI_CDROM;
constexpr bool atapi_floppy = CONFIG_ATAPI_FLOPPY;
constexpr bool selftest = CONFIG_SELFTEST;
}  // namespace config
