// ISO 9660 and High Sierra CD-ROM volumes: the on-disk records, the number
// formats, the file system's parts of the super block and inode, and the
// functions of fs/isofs.
#pragma once
#include <vemox/fs.h>
#include <vemox/nls.h>
#include <vemox/types.h>

constexpr int ISOFS_BLOCK_BITS = 11;
constexpr int ISOFS_BLOCK_SIZE = 2048;
constexpr unsigned long ISOFS_SUPER_MAGIC = 0x9660;
constexpr int ISO_VD_PRIMARY = 1;
constexpr int ISO_VD_SUPPLEMENTARY = 2;
constexpr int ISO_VD_END = 255;
constexpr const char* ISO_STANDARD_ID = "CD001";
constexpr const char* HS_STANDARD_ID = "CDROM";

// Every descriptor: type and standard identifier.
struct iso_volume_descriptor {
    char type[1];
    char id[5];
    char version[1];
    char data[2041];
};
static_assert(sizeof(iso_volume_descriptor) == 2048);

struct iso_primary_descriptor {
    char type[1];
    char id[5];
    char version[1];
    char unused1[1];
    char system_id[32];
    char volume_id[32];
    char unused2[8];
    char volume_space_size[8];
    char unused3[32];
    char volume_set_size[4];
    char volume_sequence_number[4];
    char logical_block_size[4];
    char path_table_size[8];
    char type_l_path_table[4];
    char opt_type_l_path_table[4];
    char type_m_path_table[4];
    char opt_type_m_path_table[4];
    char root_directory_record[34];
    char rest[1858];
};
static_assert(sizeof(iso_primary_descriptor) == 2048);
static_assert(__builtin_offsetof(iso_primary_descriptor, volume_space_size) == 80);
static_assert(__builtin_offsetof(iso_primary_descriptor, logical_block_size) == 128);
static_assert(__builtin_offsetof(iso_primary_descriptor, root_directory_record) == 156);

// A supplementary descriptor is laid out as a primary one, with escape
// sequences where the primary has unused bytes.
struct iso_supplementary_descriptor {
    char type[1];
    char id[5];
    char version[1];
    char flags[1];
    char system_id[32];
    char volume_id[32];
    char unused2[8];
    char volume_space_size[8];
    char escape[32];
    char volume_set_size[4];
    char volume_sequence_number[4];
    char logical_block_size[4];
    char path_table_size[8];
    char type_l_path_table[4];
    char opt_type_l_path_table[4];
    char type_m_path_table[4];
    char opt_type_m_path_table[4];
    char root_directory_record[34];
    char rest[1858];
};
static_assert(sizeof(iso_supplementary_descriptor) == 2048);
static_assert(__builtin_offsetof(iso_supplementary_descriptor, escape) == 88);
static_assert(__builtin_offsetof(iso_supplementary_descriptor, root_directory_record) == 156);

// High Sierra: a block number first, the standard identifier at 9.
struct hs_volume_descriptor {
    char foo[8];
    char type[1];
    char id[5];
    char version[1];
    char data[2033];
};
static_assert(sizeof(hs_volume_descriptor) == 2048);

struct hs_primary_descriptor {
    char foo[8];
    char type[1];
    char id[5];
    char version[1];
    char unused1[1];
    char system_id[32];
    char volume_id[32];
    char unused2[8];
    char volume_space_size[8];
    char unused3[32];
    char volume_set_size[4];
    char volume_sequence_number[4];
    char logical_block_size[4];
    char path_table_size[8];
    char type_l_path_table[4];
    char unused4[28];
    char root_directory_record[34];
    char rest[1834];
};
static_assert(sizeof(hs_primary_descriptor) == 2048);
static_assert(__builtin_offsetof(hs_primary_descriptor, volume_space_size) == 88);
static_assert(__builtin_offsetof(hs_primary_descriptor, logical_block_size) == 136);
static_assert(__builtin_offsetof(hs_primary_descriptor, root_directory_record) == 180);

// A directory record. High Sierra has a 6-byte date and its flags at 24.
struct iso_directory_record {
    char length[1];
    char ext_attr_length[1];
    char extent[8];
    char size[8];
    char date[7];
    char flags[1];
    char file_unit_size[1];
    char interleave[1];
    char volume_sequence_number[4];
    unsigned char name_len[1];
    char name[1];
};
static_assert(__builtin_offsetof(iso_directory_record, date) == 18);
static_assert(__builtin_offsetof(iso_directory_record, flags) == 25);
static_assert(__builtin_offsetof(iso_directory_record, name_len) == 32);
static_assert(__builtin_offsetof(iso_directory_record, name) == 33);
constexpr unsigned ISO_RECORD_HEAD = 33;  // bytes before the name

// File flags.
constexpr int ISO_FLAG_HIDDEN = 0x01;
constexpr int ISO_FLAG_DIRECTORY = 0x02;
constexpr int ISO_FLAG_ASSOCIATED = 0x04;
constexpr int ISO_FLAG_MULTI_EXTENT = 0x80;

// The number formats.
static inline int isonum_711(const char* p) { return *reinterpret_cast<const unsigned char*>(p); }
static inline int isonum_712(const char* p) { return *reinterpret_cast<const signed char*>(p); }
static inline unsigned isonum_721(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return unsigned(u[0]) | (unsigned(u[1]) << 8);
}
static inline unsigned isonum_722(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return unsigned(u[1]) | (unsigned(u[0]) << 8);
}
static inline unsigned isonum_723(const char* p) { return isonum_721(p); }
static inline u32 isonum_731(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return u32(u[0]) | (u32(u[1]) << 8) | (u32(u[2]) << 16) | (u32(u[3]) << 24);
}
static inline u32 isonum_732(const char* p)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return u32(u[3]) | (u32(u[2]) << 8) | (u32(u[1]) << 16) | (u32(u[0]) << 24);
}
static inline u32 isonum_733(const char* p) { return isonum_731(p); }

// Parsed mount options.
struct isofs_mount_options {
    char map;
    char rock;
    char joliet;
    char cruft;
    char unhide;
    unsigned char check;
    unsigned int blocksize;
    mode_t mode;
    gid_t gid;
    uid_t uid;
    char* iocharset;
    unsigned char utf8;
};

struct isofs_sb_part {
    unsigned long s_ninodes;
    unsigned long s_nzones;
    unsigned long s_firstdatazone;
    unsigned long s_log_zone_size;
    unsigned long s_max_size;
    unsigned char s_high_sierra;
    unsigned char s_mapping;
    unsigned char s_rock;
    unsigned char s_joliet_level;
    unsigned char s_utf8;
    unsigned char s_cruft;
    unsigned char s_unhide;
    unsigned short s_mode;
    unsigned short s_gid;
    unsigned short s_uid;
    nls_charset* s_nls_iocharset;
};
static_assert(sizeof(isofs_sb_part) <= SB_PRIVATE_WORDS * 4);

struct isofs_inode_part {
    u32 i_first_extent;
    u32 i_next_section_ino;
    u32 i_section_size;
};
static_assert(sizeof(isofs_inode_part) <= INODE_PRIVATE_WORDS * 4);

static inline isofs_sb_part* ISOFS_SB(super_block* sb) { return reinterpret_cast<isofs_sb_part*>(&sb->u); }
static inline isofs_inode_part* ISOFS_I(inode* i) { return reinterpret_cast<isofs_inode_part*>(&i->u); }

// The flags byte of a record: one byte earlier on High Sierra.
static inline int iso_record_flags(const iso_directory_record* de, int high_sierra)
{
    return isonum_711(de->flags - (high_sierra ? 1 : 0));
}

// The system-use area of a record: after the name, and a pad byte when
// the name length is even. A negative length means a damaged record.
static inline int iso_susp_offset(const iso_directory_record* de)
{
    int n = ISO_RECORD_HEAD + de->name_len[0];
    return n + ((de->name_len[0] & 1) ? 0 : 1);
}

extern "C" {
// inode.cpp
extern fs_type iso9660_fs_type;
int init_iso9660_fs();
super_block* isofs_read_super(super_block* sb, void* data, int silent);
int isofs_get_last_session(kdev_t dev);
void isofs_put_super(super_block* sb);
int isofs_statfs(super_block* sb, void* buf, int bufsiz);
int isofs_bmap(inode* i, int block);
int isofs_read_level3_size(inode* i);
void isofs_read_inode(inode* i);
int parse_isofs_options(char* options, isofs_mount_options* popt);

// namei.cpp
int isofs_lookup(inode* dir, dentry* d);
// 1 with the record's inode number when the name is found, else 0. (The
// record is copied out of the buffer cache, so no buffer is handed back.)
int isofs_find_entry(inode* dir, dentry* d, unsigned long* ino);

// dir.cpp
extern file_operations isofs_dir_operations;
extern inode_operations isofs_dir_inode_operations;
int isofs_readdir(file* f, void* dirent, filldir_t filldir);
int isofs_name_translate(const char* old, int len, char* out);
int get_acorn_filename(iso_directory_record* de, char* retname);

// util.cpp
int iso_date(const char* p, int flag);

// names.cpp: hashing and comparing names for the name cache.
extern dentry_operations isofs_dentry_ops[4];
int isofs_hash(dentry* parent, hashed_name* q);
int isofs_hashi(dentry* parent, hashed_name* q);
int isofs_hash_ms(dentry* parent, hashed_name* q);
int isofs_hashi_ms(dentry* parent, hashed_name* q);
int isofs_cmp(dentry* parent, hashed_name* a, hashed_name* b);
int isofs_cmpi(dentry* parent, hashed_name* a, hashed_name* b);
int isofs_cmp_ms(dentry* parent, hashed_name* a, hashed_name* b);
int isofs_cmpi_ms(dentry* parent, hashed_name* a, hashed_name* b);

// file.cpp
extern file_operations isofs_file_operations;
extern inode_operations isofs_file_inode_operations;

// rock.cpp
extern inode_operations isofs_symlink_inode_operations;
int parse_rock_ridge_inode(iso_directory_record* de, inode* i);
int get_rock_ridge_filename(iso_directory_record* de, char* retname, inode* i);
char* get_rock_ridge_symlink(inode* i);
int isofs_readlink(dentry* d, char* buffer, int buflen);
dentry* isofs_follow_link(dentry* d, dentry* base, unsigned int follow);

// joliet.cpp
int get_joliet_filename(iso_directory_record* de, inode* i, unsigned char* outname);
int uni16_to_x8(unsigned char* ascii, const unsigned char* uni, int len, nls_charset* nls);
int wcsntombs_be(u8* s, const unsigned char* pwcs, int inlen, int maxlen);
}
