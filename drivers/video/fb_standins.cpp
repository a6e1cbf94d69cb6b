// Stand-ins for the frame-buffer console until it arrives. Its console
// record is empty: a frame buffer registered before then would hand the
// consoles to it (the loader sets no graphics mode yet, so the VESA driver
// registers nothing and the consoles stay with their text driver).
#include <vemox/console_struct.h>
#include <vemox/fb.h>

[[gnu::weak]] extern const conswitch fb_con = {};
[[gnu::weak]] int fbcon_softback_size = 32768;
[[gnu::weak]] fbcon_draw_ops fbcon_dummy = {};
// Glyph bitmaps arrive with the console that draws them.
[[gnu::weak]] extern const u8 fontdata_8x8[2048] = {};
[[gnu::weak]] extern const u8 fontdata_8x16[4096] = {};
