// What the ISO 9660 files share among themselves.
#pragma once
#include <vemox/iso_fs.h>

// Inode numbers are byte addresses held in 32 bits.
constexpr u64 ISOFS_MAX_ADDRESS = 0x100000000ull;
// A directory record is at most this long (its length is one byte).
constexpr int ISOFS_RECORD_MAX = 256;

// Copies the record at byte address pos of the volume into rec, joining
// the pieces of a record that crosses a block end. Returns its length, 0
// for the end-of-sector mark, -EIO when a block cannot be read, -EFBIG past
// 4 GB, -EINVAL for a record whose name does not fit (rec[0] still holds
// its length).
int isofs_copy_record(super_block* sb, u64 pos, unsigned char* rec);

// The next record of a directory from file position *fpos (advanced past
// it), with its inode number; 0 at the end, negative on a read error.
// Damaged records are skipped.
int isofs_next_record(inode* dir, u64* fpos, unsigned char* rec, unsigned long* ino);

static inline iso_directory_record* as_record(unsigned char* rec) { return reinterpret_cast<iso_directory_record*>(rec); }

// The name a record of dir is known by, for a listing (wanted < 0) or for a
// lookup of a name wanted bytes long: the Rock Ridge name, the Joliet name,
// or the record name as the mapping says. *out points into page or into the
// record. Returns the length, 0 for no name, -1 for a record never shown.
int isofs_record_name(inode* dir, iso_directory_record* de, char* page, const char** out, int wanted);
