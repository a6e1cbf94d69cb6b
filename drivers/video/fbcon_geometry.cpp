// How the frame-buffer console lays text on a display: font size logs, the
// scroll method the frame buffer allows, the text rows of the virtual
// screen and the rows the scroll-back ring holds.
#include <vemox/fb.h>

namespace {
u16 log2_of_size(int n)
{
    for (u16 l = 2; l <= 6; l++)
        if (n == 1 << l)
            return l;
    return 0;
}
} // namespace

// Height and width logs for sizes 4, 8, 16, 32 and 64, else 0.
void fbcon_font_widths(display* p)
{
    p->_fontheightlog = log2_of_size(p->_fontheight);
    p->_fontwidthlog = log2_of_size(p->_fontwidth);
}

// Wrap when the wrap step divides the font height and the font height the
// virtual height; else pan when the pan step divides the font height and
// one more text row fits; else redraw when moving is slow, else move. A mode
// the driver fixed stays, and so do the flag bits.
u16 fbcon_choose_scrollmode(const display* p)
{
    if (p->scrollmode & SCROLL_YFIXED)
        return p->scrollmode;
    u32 fh = p->_fontheight;
    u16 mode;
    if (p->ywrapstep && fh % p->ywrapstep == 0 && p->var.yres_virtual % fh == 0)
        mode = SCROLL_YWRAP;
    else if (p->ypanstep && fh % p->ypanstep == 0 && p->var.yres_virtual >= p->var.yres + fh)
        mode = SCROLL_YPAN;
    else if (p->scrollmode & SCROLL_YNOMOVE)
        mode = SCROLL_YREDRAW;
    else
        mode = SCROLL_YMOVE;
    return u16((p->scrollmode & ~SCROLL_YMASK) | mode);
}

// Text rows in the virtual height, one fewer when the visible height leaves
// a partial row that the virtual height cannot hold.
int fbcon_virtual_rows(const display* p)
{
    u32 fh = p->_fontheight;
    int rows = int(p->var.yres_virtual / fh);
    if (p->var.yres % fh && p->var.yres_virtual % fh < p->var.yres % fh)
        rows--;
    return rows;
}

// Whole rows of row_bytes a scroll-back buffer of size bytes holds; 0 (no
// scroll-back) below 6 rows.
int fbcon_softback_rows(int size, int row_bytes)
{
    if (row_bytes <= 0)
        return 0;
    int rows = size / row_bytes;
    return rows < 6 ? 0 : rows;
}
