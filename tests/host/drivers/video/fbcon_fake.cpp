// The frame-buffer console as the device-layer tests see it: a record the
// take-over can name, and the scroll-back size the "video=" option sets.
#include <vemox/console_struct.h>
#include <vemox/fb.h>

extern const conswitch fb_con = {};
int fbcon_softback_size = 32768;
fbcon_draw_ops fbcon_dummy = {};
