// Drawing on packed-pixel frame buffers with 16 bits per pixel.
#include "fbcon_cfb.h"

#include <vemox/export.h>

// Per 2-bit glyph pattern; the leftmost pixel lands in the low half.
const u32 tab_cfb16[4] = {0x00000000, 0xffff0000, 0x0000ffff, 0xffffffff};

FBCON_CFB_DEFINE(16, 2)

EXPORT_SYMBOL(fbcon_cfb16);
EXPORT_SYMBOL(fbcon_cfb16_setup);
EXPORT_SYMBOL(fbcon_cfb16_bmove);
EXPORT_SYMBOL(fbcon_cfb16_clear);
EXPORT_SYMBOL(fbcon_cfb16_putc);
EXPORT_SYMBOL(fbcon_cfb16_putcs);
EXPORT_SYMBOL(fbcon_cfb16_revc);
EXPORT_SYMBOL(fbcon_cfb16_clear_margins);
