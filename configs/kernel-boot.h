// Configuration of kernel-boot: the uniprocessor installation build.
#pragma once
#define CONFIG_IMAGE_NAME "kernel-boot"
#define CONFIG_SMP 0
#define CONFIG_M686 0
#define CONFIG_BIGMEM 0
#define CONFIG_MATH_EMULATION 1
#define CONFIG_QUOTA 0
#define CONFIG_BSD_PROCESS_ACCT 0
#define CONFIG_KMOD 0
#define CONFIG_MODVERSIONS 1
#define CONFIG_MTRR 0
#define CONFIG_X86_IO_APIC 0
#define CONFIG_APM 1
#define CONFIG_APM_OPTIONS 0
#define CONFIG_INSTALL_BUILD 1
#define CONFIG_BLK_DEV_LOOP 1
#define CONFIG_ATAPI_CDROM 1
#define CONFIG_ATAPI_FLOPPY 1
#define CONFIG_SELFTEST 0
