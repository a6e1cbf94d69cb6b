// Offsets into cpu_info that the head code writes from assembly. One
// definition for both sides: asm/processor.h pins the record to them.
#pragma once
#define CPUINFO_FAMILY 0
#define CPUINFO_VENDOR 1
#define CPUINFO_MODEL 2
#define CPUINFO_STEPPING 3
#define CPUINFO_HARD_MATH 6
#define CPUINFO_CPUID_LEVEL 8
#define CPUINFO_CAPABILITY 12
#define CPUINFO_VENDOR_ID 16
#define CPUINFO_SIZE 128
