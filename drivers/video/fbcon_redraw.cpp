// A block move for frame buffers without a fast copy: instead of copying
// pixels it draws the destination cells again from the console's buffer,
// which the console has already moved. Only moves within rows are possible
// this way, so it goes with the redraw scroll mode, which asks for nothing else.
#include <vemox/console_struct.h>
#include <vemox/export.h>
#include <vemox/fb.h>
#include <vemox/kernel.h>

namespace {
int real_row(const display* p, int row)
{
    int r = row + p->yscroll;
    return r < p->vrows ? r : r - p->vrows;
}
} // namespace

void fbcon_redraw_bmove(display* p, int sy, int sx, int dy, int dx, int h, int w)
{
    if (sy != dy)
        panic("fbcon_redraw_bmove width sy != dy");
    vc_state* conp = p->conp;
    u16* screen = reinterpret_cast<u16*>(conp->vc_origin);
    int shift = dx - sx;
    u16 attrmask = u16(~p->charmask);
    for (int y = dy; y < dy + h; y++) {
        u16* row = screen + y * int(conp->vc_cols);
        int start = dx, count = 0;
        u16 attr = 0;
        auto flush = [&] {
            if (count)
                p->dispsw->putcs(conp, p, row + start, count, real_row(p, y), start);
            count = 0;
        };
        for (int x = dx; x < dx + w; x++) {
            u16 c = scr_readw(row + x);
            int seen = x + shift;
            // That cell now holds what the screen still shows here.
            if (seen >= dx && seen < dx + w && scr_readw(row + seen) == c) {
                flush();
                continue;
            }
            if (count && (c & attrmask) != attr)
                flush();
            if (!count) {
                start = x;
                attr = u16(c & attrmask);
            }
            count++;
        }
        flush();
    }
}

EXPORT_SYMBOL(fbcon_redraw_bmove);
