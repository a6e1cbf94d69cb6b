// The VESA frame buffer's options, boot mode and the pieces its tests reach.
#pragma once

#include <vemox/fb.h>

struct vesafb_options {
    int inverse, mtrr, ypan, ywrap, pmi_setpal;
};
extern vesafb_options vesafb_opt;
extern fb_var_screeninfo vesafb_defined;
extern int currcon;
extern u16* pmi_base;
extern void* pmi_start;
extern void* pmi_pal;

int vesafb_set_var(fb_var_screeninfo* var, int con, fb_info* info);
int vesafb_pan_display(fb_var_screeninfo* var, int con, fb_info* info);
int vesafb_update_var(int con, fb_info* info);
void vesa_setpalette(int regno, unsigned red, unsigned green, unsigned blue);
// The 16-bit pixel value of a colour: 5-5-5 when red sits at bit 10, else 5-6-5.
u32 vesa_pixel16(unsigned red, unsigned green, unsigned blue, unsigned red_offset);
bool vesafb_parse_pmi(u16* base);
const char* vesafb_fontname();

// Calls a protected-mode interface entry with eax, ebx, ecx, edx and edi
// (drivers/video/vesafb_pmi.cpp).
void vesa_pmi_call(void* entry, u32 eax, u32 ebx, u32 ecx, u32 edx, void* edi);
