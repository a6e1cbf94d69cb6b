// Virtual-terminal control: the console ioctls, console switching and the
// speaker.
#include <vemox/console_struct.h>
#include <vemox/tty.h>
#include <uapi/errno.h>

// Until the control layer exists: no ioctls, no sound, and a switch just
// shows the other console.
namespace {
void no_sound(unsigned int, unsigned int) {}
}  // namespace

__attribute__((weak)) void (*kd_mksound)(unsigned int hz, unsigned int ticks) = no_sound;

__attribute__((weak)) int vt_ioctl(tty_struct*, file*, unsigned int, unsigned long)
{
    return -ENOIOCTLCMD;
}

__attribute__((weak)) void reset_vc(unsigned int new_console)
{
    vt_switch_state* vt = vt_cons[new_console];
    vt->vc_mode = KD_TEXT;
    vt->mode = VT_AUTO;
    vt->vt_pid = -1;
    vt->vt_newvt = -1;
}

__attribute__((weak)) void change_console(unsigned int new_console)
{
    redraw_screen(int(new_console), 1);
}
