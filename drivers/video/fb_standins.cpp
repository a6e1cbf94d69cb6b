// Stand-ins for the frame-buffer console and the built-in VESA driver until
// they arrive: no built-in driver starts, so no frame buffer registers and
// the consoles stay with their text driver.
#include <vemox/console_struct.h>
#include <vemox/fb.h>

[[gnu::weak]] extern const conswitch fb_con = {};
[[gnu::weak]] int fbcon_softback_size = 32768;
[[gnu::weak]] fbcon_draw_ops fbcon_dummy = {};
[[gnu::weak]] void fbcon_redraw_bmove(display*, int, int, int, int, int, int) {}
[[gnu::weak]] int vesafb_init() { return -19; }
[[gnu::weak]] int vesafb_setup(char*) { return 0; }
