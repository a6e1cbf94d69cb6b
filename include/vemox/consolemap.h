// Character-set translation and Unicode screen maps of the consoles.
#pragma once
#include <vemox/types.h>

struct vc_state;

// Translation maps.
constexpr int LAT1_MAP = 0, GRAF_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3;

// One pair of a Unicode screen map as the ioctls pass it.
struct unipair {
    u16 unicode;
    u16 fontpos;
};
static_assert(sizeof(unipair) == 4);

// A Unicode screen map, shared by reference between consoles.
struct uni_pagedir {
    u16** uni_pgdir[32];
    u32 refcount;
    u32 sum;
    u8* inverse_translations[4];
    s32 readonly;
};
static_assert(sizeof(uni_pagedir) == 156);

extern u16 translations[4][256];
extern int inv_translate[63];
extern uni_pagedir* dflt;
// The default font's table: how many Unicode values each glyph shows, and
// the values glyph by glyph.
extern const unsigned char dfont_unicount[256];
extern const u16 dfont_unitable[297];

// Moves on whenever a translation or a screen map changes: whoever keeps
// glyphs worked out from them knows when to forget them.
extern unsigned long console_map_generation;

u16* set_translate(int m, int currcons);
int conv_uni_to_pc(vc_state* vc, long ucs);
unsigned char inverse_translate(vc_state* vc, int glyph);
int con_set_trans_old(const unsigned char* arg);
int con_get_trans_old(unsigned char* arg);
int con_set_trans_new(const u16* arg);
int con_get_trans_new(u16* arg);
int con_clear_unimap(int con, void* hints);
int con_set_unimap(int con, u16 ct, const unipair* list);
int con_get_unimap(int con, u16 ct, u16* uct, unipair* list);
int con_set_default_unimap(int con);
int con_copy_unimap(int dstcon, int srccon);
void con_free_unimap(int con);
void con_protect_unimap(int con, int rdonly);
void console_map_init();
