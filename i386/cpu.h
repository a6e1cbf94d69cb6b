// Processor identification, shared by the defect checks and the start-up
// of secondary processors.
#pragma once
#include <asm/processor.h>

// Cyrix configuration registers.
enum : unsigned char {
    CX86_CCR0 = 0xc0,
    CX86_CCR2 = 0xc2,
    CX86_CCR3 = 0xc3,
    CX86_CCR4 = 0xe8,
    CX86_CCR5 = 0xe9,
    CX86_DIR0 = 0xfe,
    CX86_DIR1 = 0xff,
};

extern unsigned char Cx86_dir0_msb;  // high nibble of DIR0, kept for the checks
extern "C" char ignore_irq13;       // set when exception 16 reports FPU errors
extern "C" char fpu_error;          // set when the coupling test timed out

void get_cpu_vendor(cpu_info* c);
int get_model_name(cpu_info* c);
int amd_model(cpu_info* c);
void cyrix_model(cpu_info* c);
void identify_cpu(cpu_info* c);
void print_cpu_info(cpu_info* c);
void dodgy_tsc();
// Writes /proc/cpuinfo into one page; returns the length.
int get_cpuinfo(char* buffer);
