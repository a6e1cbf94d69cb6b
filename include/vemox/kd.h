// The console and keyboard ioctls: their numbers and the records programs
// pass with them.
#pragma once
#include <vemox/types.h>

enum : unsigned {
    KIOCSOUND = 0x4B2F, KDMKTONE = 0x4B30, KDGETLED = 0x4B31, KDSETLED = 0x4B32,
    KDGKBTYPE = 0x4B33, KDADDIO = 0x4B34, KDDELIO = 0x4B35, KDENABIO = 0x4B36,
    KDDISABIO = 0x4B37, KDSETMODE = 0x4B3A, KDGETMODE = 0x4B3B, KDMAPDISP = 0x4B3C,
    KDUNMAPDISP = 0x4B3D, GIO_SCRNMAP = 0x4B40, PIO_SCRNMAP = 0x4B41, KDGKBMODE = 0x4B44,
    KDSKBMODE = 0x4B45, KDGKBENT = 0x4B46, KDSKBENT = 0x4B47, KDGKBSENT = 0x4B48,
    KDSKBSENT = 0x4B49, KDGKBDIACR = 0x4B4A, KDSKBDIACR = 0x4B4B, KDGETKEYCODE = 0x4B4C,
    KDSETKEYCODE = 0x4B4D, KDSIGACCEPT = 0x4B4E, GIO_FONT = 0x4B60, PIO_FONT = 0x4B61,
    KDGKBMETA = 0x4B62, KDSKBMETA = 0x4B63, KDGKBLED = 0x4B64, KDSKBLED = 0x4B65,
    GIO_UNIMAP = 0x4B66, PIO_UNIMAP = 0x4B67, PIO_UNIMAPCLR = 0x4B68, GIO_UNISCRNMAP = 0x4B69,
    PIO_UNISCRNMAP = 0x4B6A, GIO_FONTX = 0x4B6B, PIO_FONTX = 0x4B6C, PIO_FONTRESET = 0x4B6D,
    GIO_CMAP = 0x4B70, PIO_CMAP = 0x4B71, KDFONTOP = 0x4B72,
    VT_OPENQRY = 0x5600, VT_GETMODE = 0x5601, VT_SETMODE = 0x5602, VT_GETSTATE = 0x5603,
    VT_RELDISP = 0x5605, VT_ACTIVATE = 0x5606, VT_WAITACTIVE = 0x5607, VT_DISALLOCATE = 0x5608,
    VT_RESIZE = 0x5609, VT_RESIZEX = 0x560A, VT_LOCKSWITCH = 0x560B, VT_UNLOCKSWITCH = 0x560C,
};

// Keyboard modes as KDGKBMODE / KDSKBMODE number them.
constexpr int K_RAW = 0, K_XLATE = 1, K_MEDIUMRAW = 2, K_UNICODE = 3;
// KDGKBMETA / KDSKBMETA values.
constexpr int K_METABIT = 3, K_ESCPREFIX = 4;
// VT_RELDISP: the acquire acknowledged.
constexpr unsigned long VT_ACKACQ = 2;

struct kbentry {
    u8 kb_table;
    u8 kb_index;
    u16 kb_value;
};
static_assert(sizeof(kbentry) == 4);

struct kbkeycode {
    u32 scancode;
    u32 keycode;
};
static_assert(sizeof(kbkeycode) == 8);

struct kbsentry {
    u8 kb_func;
    u8 kb_string[512];
};
static_assert(sizeof(kbsentry) == 513);

struct kbdiacrs {
    u32 kb_cnt;
    struct {
        u8 diacr, base, result;
    } kbdiacr[256];
};
static_assert(sizeof(kbdiacrs) == 772);

struct vt_mode {
    u8 mode;
    u8 waitv;
    s16 relsig;
    s16 acqsig;
    s16 frsig;
};
static_assert(sizeof(vt_mode) == 8);

struct vt_stat {
    u16 v_active;
    u16 v_signal;
    u16 v_state;
};
static_assert(sizeof(vt_stat) == 6);

struct vt_sizes {
    u16 v_rows;
    u16 v_cols;
    u16 v_scrollsize;
};
static_assert(sizeof(vt_sizes) == 6);

struct vt_consize {
    u16 v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol;
};
static_assert(sizeof(vt_consize) == 12);

struct consolefontdesc {
    u16 charcount;
    u16 charheight;
    u8* chardata;
};
static_assert(sizeof(consolefontdesc) == 8);

struct unimapdesc {
    u16 entry_ct;
    struct unipair* entries;
};
static_assert(sizeof(unimapdesc) == 8);

struct unimapinit {
    u16 advised_hashsize, advised_hashstep, advised_hashlevel;
};
static_assert(sizeof(unimapinit) == 6);
