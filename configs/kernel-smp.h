// Configuration of kernel-smp: the multiprocessor reference build.
#pragma once
#define CONFIG_IMAGE_NAME "kernel-smp"
#define CONFIG_SMP 1
#define CONFIG_M686 0
#define CONFIG_BIGMEM 0
#define CONFIG_MATH_EMULATION 1
#define CONFIG_QUOTA 1
#define CONFIG_BSD_PROCESS_ACCT 1
#define CONFIG_KMOD 1
#define CONFIG_MODVERSIONS 1
#define CONFIG_MTRR 1
#define CONFIG_X86_IO_APIC 1
#define CONFIG_APM 1
#define CONFIG_APM_OPTIONS 1
#define CONFIG_INSTALL_BUILD 0
#define CONFIG_BLK_DEV_LOOP 0
#define CONFIG_ATAPI_CDROM 0
#define CONFIG_ATAPI_FLOPPY 0
#define CONFIG_SELFTEST 0
