// The built-in console fonts and the choice among them.
#include <vemox/fb.h>
#include <vemox/string.h>

const fbcon_font_desc font_vga_8x8 = {0, "VGA8x8", 8, 8, fontdata_8x8, 0};
const fbcon_font_desc font_vga_8x16 = {1, "VGA8x16", 8, 16, fontdata_8x16, 0};
const fbcon_font_desc* const fbcon_fonts[] = {&font_vga_8x8, &font_vga_8x16};
const int num_fbcon_fonts = sizeof(fbcon_fonts) / sizeof(fbcon_fonts[0]);

const fbcon_font_desc* fbcon_find_font(const char* name)
{
    for (int i = 0; i < num_fbcon_fonts; i++)
        if (!strcmp(fbcon_fonts[i]->name, name))
            return fbcon_fonts[i];
    return nullptr;
}

// The 8-line font below 400 lines, the 16-line one otherwise; the first
// font wins a tie.
const fbcon_font_desc* fbcon_get_default_font(int, int yres)
{
    const fbcon_font_desc* best = fbcon_fonts[0];
    int best_score = -1;
    for (int i = 0; i < num_fbcon_fonts; i++) {
        const fbcon_font_desc* f = fbcon_fonts[i];
        int score = f->pref;
        if ((yres < 400) == (f->height <= 8))
            score += 1000;
        if (score > best_score) {
            best = f;
            best_score = score;
        }
    }
    return best;
}
