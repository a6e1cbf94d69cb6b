// ext2 name operations: finding, adding and removing directory records,
// and the directory inode operations (lookup, create, mknod, mkdir, rmdir,
// unlink, symlink, link, rename).
//
// The VFS holds the directory's semaphore and the big kernel lock around
// each operation; buffer reads may sleep.
#include <vemox/ext2_fs.h>
#include <vemox/kernel.h>
#include <vemox/pipe.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <uapi/errno.h>

inode_operations ext2_dir_inode_operations = {
    &ext2_dir_operations,
    ext2_create,      // create
    ext2_lookup,      // lookup
    ext2_link,        // link
    ext2_unlink,      // unlink
    ext2_symlink,     // symlink
    ext2_mkdir,       // mkdir
    ext2_rmdir,       // rmdir
    ext2_mknod,       // mknod
    ext2_rename,      // rename
    nullptr,          // readlink
    nullptr,          // follow_link
    nullptr,          // readpage
    nullptr,          // writepage
    nullptr,          // bmap
    nullptr,          // truncate
    ext2_permission,  // permission
    nullptr,          // smap
    nullptr,          // updatepage
    nullptr,          // revalidate
};

namespace {

constexpr int NAMEI_RA_CHUNKS = 2;
constexpr int NAMEI_RA_BLOCKS = 4;
constexpr int NAMEI_RA_SIZE = NAMEI_RA_CHUNKS * NAMEI_RA_BLOCKS;

// The record matches: its name fits before the end, has the length and
// bytes asked for, and the record is in use. Every record of a directory
// is looked at in a search, so the names are compared four bytes at a time
// in place.
inline bool ext2_match(int len, const char* name, ext2_dir_entry* de)
{
    if (!de || len != de->name_len || !de->inode || len > EXT2_NAME_LEN)
        return false;
    const char* theirs = de->name;
    for (; len >= 4; len -= 4, name += 4, theirs += 4) {
        u32 a, b;
        __builtin_memcpy(&a, name, 4);
        __builtin_memcpy(&b, theirs, 4);
        if (a != b)
            return false;
    }
    for (; len; len--)
        if (*name++ != *theirs++)
            return false;
    return true;
}

// A name as a directory scan looks for it: most records differ from it in
// the length byte or in the first four bytes, which are tested before the
// whole comparison. Insertion, which passes over the records in use, tests
// the last four bytes instead: names in one directory tend to share their
// beginnings and differ in their ends.
struct wanted_name {
    const char* name;
    int len;
    u32 head;  // the first four bytes, when there are four
    u32 tail;  // the last four bytes, when there are four

    wanted_name(const char* n, int l) : name(n), len(l), head(0), tail(0)
    {
        if (l >= 4) {
            __builtin_memcpy(&head, n, 4);
            __builtin_memcpy(&tail, n + l - 4, 4);
        }
    }

    // de lies wholly in the block, with its name.
    bool matches(ext2_dir_entry* de) const
    {
        if (de->name_len != len)
            return false;
        if (len >= 4) {
            u32 theirs;
            __builtin_memcpy(&theirs, de->name, 4);
            if (theirs != head)
                return false;
        }
        return ext2_match(len, name, de);
    }
};

// The record holds its name, its length is a multiple of four, it ends in
// the block and it names a possible inode.
inline bool record_sound(const ext2_dir_entry* de, const char* end, u32 inodes)
{
    unsigned rlen = de->rec_len;
    return rlen >= EXT2_DIR_REC_LEN(1) && !(rlen & 3) && rlen >= EXT2_DIR_REC_LEN(de->name_len) &&
           reinterpret_cast<const char*>(de) + rlen <= end && de->inode <= inodes;
}

// The records from de on that are in use, sound, too full for a new name
// of rec_len bytes and unlike the wanted name in its length or last four
// bytes: nearly every record of a directory, passed over here with a few
// tests in a loop of its own (few live values, so they stay in registers).
// The spare room wraps when a record is shorter than its name, so one
// unsigned test stands for both. Returns the first other record, or where
// the records reach end.
[[gnu::noinline]] ext2_dir_entry* pass_full_records(ext2_dir_entry* de, const char* end, const wanted_name& wanted,
                                                    unsigned rec_len, u32 inodes)
{
    const int len = wanted.len;
    const u32 tail = wanted.tail;
    // Where a record can still hold the wanted name's last four bytes.
    const char* const tail_limit = end - 8 - len;
    while (reinterpret_cast<const char*>(de) < end) {
        unsigned rlen = de->rec_len;
        const char* next = reinterpret_cast<const char*>(de) + rlen;
        if (de->inode - 1 >= inodes || (rlen & 3) || rlen < EXT2_DIR_REC_LEN(1) ||
            rlen - EXT2_DIR_REC_LEN(de->name_len) >= rec_len || next > end)
            break;
        if (len >= 4) {
            u32 theirs;
            if (reinterpret_cast<const char*>(de) <= tail_limit &&
                (__builtin_memcpy(&theirs, de->name + len - 4, 4), theirs == tail) && de->name_len == len)
                break;
        } else if (de->name_len == len) {
            break;
        }
        de = reinterpret_cast<ext2_dir_entry*>(const_cast<char*>(next));
    }
    return de;
}

// The first record from de on, before end, that a new name of rec_len
// bytes must stop at: a bad one, one with the same name, or one with room;
// end when there is none. Every record of the directory passes here.
ext2_dir_entry* scan_for_room(ext2_dir_entry* de, char* end, const wanted_name& wanted, unsigned rec_len, u32 inodes)
{
    for (;;) {
        de = pass_full_records(de, end, wanted, rec_len, inodes);
        if (reinterpret_cast<char*>(de) >= end)
            return de;
        if (!record_sound(de, end, inodes))
            return de;
        unsigned rlen = de->rec_len;
        if (de->inode) {
            if (rlen >= EXT2_DIR_REC_LEN(de->name_len) + rec_len || wanted.matches(de))
                return de;
        } else if (rlen >= rec_len) {
            return de;
        }
        de = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + rlen);
    }
}

u8 file_type_of(unsigned mode)
{
    if (S_ISREG(mode))
        return EXT2_FT_REG_FILE;
    if (S_ISDIR(mode))
        return EXT2_FT_DIR;
    if (S_ISLNK(mode))
        return EXT2_FT_SYMLINK;
    if (S_ISCHR(mode))
        return EXT2_FT_CHRDEV;
    if (S_ISBLK(mode))
        return EXT2_FT_BLKDEV;
    if (S_ISFIFO(mode))
        return EXT2_FT_FIFO;
    return EXT2_FT_UNKNOWN;
}

void set_type(inode* dir, ext2_dir_entry* de, unsigned mode)
{
    if (EXT2_HAS_FILETYPE(dir->i_sb))
        de->file_type = file_type_of(mode);
}

// Marks a directory block dirty, writing it at once when the directory or
// the mount is synchronous.
void dirty_dir_block(inode* dir, buffer_head* bh)
{
    mark_buffer_dirty(bh, 1);
    if (IS_SYNC(dir)) {
        ll_rw_block(WRITE, 1, &bh);
        wait_on_buffer(bh);
    }
}

// Points a new record at i, with its type, and marks its block dirty.
void commit_entry(inode* dir, ext2_dir_entry* de, buffer_head* bh, inode* i)
{
    de->inode = u32(i->i_ino);
    set_type(dir, de, i->i_mode);
    dir->i_version = ++global_event;
    dirty_dir_block(dir, bh);
}

}  // namespace

buffer_head* ext2_find_entry(inode* dir, const char* name, int namelen, ext2_dir_entry** res_dir)
{
    *res_dir = nullptr;
    if (!dir)
        return nullptr;
    super_block* sb = dir->i_sb;
    if (namelen > EXT2_NAME_LEN)
        return nullptr;
    buffer_head* bh_use[NAMEI_RA_SIZE];
    buffer_head* bh_read[NAMEI_RA_SIZE];
    // Offsets run in 64 bits against an end below 2^32: they cannot wrap.
    const u64 end = ext2_dir_end(dir);
    u64 offset = 0;
    int toread = 0;
    int block;
    const wanted_name wanted(name, namelen);
    memset(bh_use, 0, sizeof(bh_use));
    for (block = 0; block < NAMEI_RA_SIZE; block++) {
        if (u64(block) << sb->s_blocksize_bits >= end)
            break;
        int err;
        buffer_head* bh = ext2_getblk(dir, block, 0, &err);
        bh_use[block] = bh;
        if (bh && !buffer_uptodate(bh))
            bh_read[toread++] = bh;
    }

    for (block = 0; offset < end; block++) {
        if ((block % NAMEI_RA_BLOCKS) == 0 && toread) {
            ll_rw_block(READ, toread, bh_read);
            toread = 0;
        }
        buffer_head* bh = bh_use[block % NAMEI_RA_SIZE];
        if (!bh) {
            offset += sb->s_blocksize;
            goto next;
        }
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            break;  // an unreadable block ends the search
        {
            char* p = bh->b_data;
            char* const dlimit = p + sb->s_blocksize;
            // A record is compared only when the name fits before the block end.
            char* const nlimit = dlimit - namelen - 8;
            while (p < dlimit) {
                ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(p);
                if (p <= nlimit && wanted.matches(de)) {
                    offset += u64(p - bh->b_data);
                    if (!ext2_check_dir_entry("ext2_find_entry", dir, de, bh, static_cast<unsigned long>(offset)))
                        goto failure;
                    for (int k = 0; k < NAMEI_RA_SIZE; k++) {
                        if (bh_use[k] != bh)
                            brelse(bh_use[k]);
                    }
                    *res_dir = de;
                    return bh;
                }
                unsigned de_len = de->rec_len;
                if (!de_len)
                    goto failure;
                p += de_len;
            }
        }
        brelse(bh);
        bh_use[block % NAMEI_RA_SIZE] = nullptr;
        // The next block starts at its boundary, whatever its last record said.
        offset = u64(block + 1) << sb->s_blocksize_bits;
    next:
        if (u64(block + NAMEI_RA_SIZE) << sb->s_blocksize_bits < end) {
            int err;
            buffer_head* nbh = ext2_getblk(dir, block + NAMEI_RA_SIZE, 0, &err);
            bh_use[block % NAMEI_RA_SIZE] = nbh;
            if (nbh && !buffer_uptodate(nbh))
                bh_read[toread++] = nbh;
        } else {
            bh_use[block % NAMEI_RA_SIZE] = nullptr;
        }
    }
failure:
    for (int k = 0; k < NAMEI_RA_SIZE; k++)
        brelse(bh_use[k]);
    return nullptr;
}

int ext2_lookup(inode* dir, dentry* d)
{
    if (d->d_name.len > unsigned(EXT2_NAME_LEN))
        return -ENAMETOOLONG;
    ext2_dir_entry* de;
    buffer_head* bh = ext2_find_entry(dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len), &de);
    inode* i = nullptr;
    if (bh) {
        unsigned long ino = de->inode;
        brelse(bh);
        i = iget(dir->i_sb, ino);
        if (!i)
            return -EACCES;
        // An inode the read refused (reported there) is not given a name.
        if (is_bad_inode(i)) {
            iput(i);
            return -EIO;
        }
    }
    d_add(d, i);
    return 0;
}

buffer_head* ext2_add_entry(inode* dir, const char* name, int namelen, ext2_dir_entry** res_dir, int* err)
{
    *err = -EINVAL;
    *res_dir = nullptr;
    if (!dir || !dir->i_nlink)
        return nullptr;
    super_block* sb = dir->i_sb;
    if (!namelen)
        return nullptr;
    // A directory deleted while still in use takes no new names.
    if (!dir->i_size) {
        *err = -ENOENT;
        return nullptr;
    }
    unsigned rec_len = EXT2_DIR_REC_LEN(unsigned(namelen));
    const wanted_name wanted(name, namelen);
    buffer_head* bh = ext2_bread(dir, 0, 0, err);
    if (!bh)
        return nullptr;
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    unsigned long offset = 0;
    const unsigned long blocksize = sb->s_blocksize;
    const u32 inodes = EXT2_SB(sb)->s_es->s_inodes_count;
    *err = -ENOSPC;
    for (;;) {
        if (reinterpret_cast<char*>(de) >= sb->s_blocksize + bh->b_data) {
            brelse(bh);
            // Judged before the read: the block it allocates counts as held.
            bool past_end = offset >= ext2_dir_end(dir);
            bh = ext2_bread(dir, int(offset >> sb->s_blocksize_bits), 1, err);
            if (!bh)
                return nullptr;
            if (past_end) {
                if (dir->i_size == 0) {
                    brelse(bh);
                    *err = -ENOENT;
                    return nullptr;
                }
                de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
                de->inode = 0;
                de->rec_len = u16(sb->s_blocksize);
                de->name_len = 0;
                de->file_type = 0;
                dir->i_size = long(offset + sb->s_blocksize);
                EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
                mark_inode_dirty(dir);
            } else {
                de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
            }
        }
        de = scan_for_room(de, bh->b_data + blocksize, wanted, rec_len, inodes);
        if (reinterpret_cast<char*>(de) >= bh->b_data + blocksize) {
            offset = (offset | (blocksize - 1)) + 1;
            continue;
        }
        offset = (offset & ~(blocksize - 1)) + unsigned(reinterpret_cast<char*>(de) - bh->b_data);
        const unsigned rlen = de->rec_len;
        const unsigned used = EXT2_DIR_REC_LEN(de->name_len);
        const u32 ino = de->inode;
        if (!record_sound(de, bh->b_data + blocksize, inodes)) {
            ext2_check_dir_entry("ext2_add_entry", dir, de, bh, offset);
            *err = -ENOENT;
            brelse(bh);
            return nullptr;
        }
        if (ino && wanted.matches(de)) {
            *err = -EEXIST;
            brelse(bh);
            return nullptr;
        }
        if (ino ? rlen >= used + rec_len : rlen >= rec_len) {
            offset += rlen;
            if (ino) {
                // Split: the old record keeps its minimal length.
                ext2_dir_entry* de1 = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + used);
                de1->rec_len = u16(rlen - used);
                de->rec_len = u16(used);
                de = de1;
            }
            de->inode = 0;
            de->name_len = u8(namelen);
            de->file_type = 0;
            memcpy(de->name, name, size_t(namelen));
            dir->i_mtime = dir->i_ctime = ext2_now();
            EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
            mark_inode_dirty(dir);
            dir->i_version = ++global_event;
            mark_buffer_dirty(bh, 1);
            *res_dir = de;
            *err = 0;
            return bh;
        }
    }
}

int ext2_delete_entry(ext2_dir_entry* dir, buffer_head* bh)
{
    ext2_dir_entry* pde = nullptr;
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    unsigned long i = 0;
    while (i < bh->b_size) {
        if (!ext2_check_dir_entry("ext2_delete_entry", nullptr, de, bh, i))
            return -EIO;
        if (de == dir) {
            if (pde)
                pde->rec_len = u16(pde->rec_len + dir->rec_len);
            else
                dir->inode = 0;
            return 0;
        }
        i += de->rec_len;
        pde = de;
        de = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + de->rec_len);
    }
    return -ENOENT;
}

namespace {

// Adds the record for d to dir pointing at i with its type; the caller
// releases nothing on failure.
int add_nondir(inode* dir, dentry* d, inode* i)
{
    int err;
    ext2_dir_entry* de;
    buffer_head* bh = ext2_add_entry(dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len), &de, &err);
    if (!bh) {
        i->i_nlink--;
        mark_inode_dirty(i);
        iput(i);
        return err;
    }
    commit_entry(dir, de, bh, i);
    brelse(bh);
    d_instantiate(d, i);
    return 0;
}

}  // namespace

int ext2_create(inode* dir, dentry* d, int mode)
{
    int err;
    inode* i = ext2_new_inode(dir, mode, &err);
    if (!i)
        return err;
    i->i_op = &ext2_file_inode_operations;
    i->i_mode = u16(mode);
    mark_inode_dirty(i);
    return add_nondir(dir, d, i);
}

int ext2_mknod(inode* dir, dentry* d, int mode, int rdev)
{
    int err;
    inode* i = ext2_new_inode(dir, mode, &err);
    if (!i)
        return err;
    i->i_uid = current->fsuid;
    i->i_mode = u16(mode);
    set_inode_ops(i, &ext2_file_inode_operations, nullptr, nullptr);
    if (S_ISBLK(unsigned(mode)) || S_ISCHR(unsigned(mode)))
        i->i_rdev = kdev_t(rdev);
    mark_inode_dirty(i);
    return add_nondir(dir, d, i);
}

int ext2_mkdir(inode* dir, dentry* d, int mode)
{
    if (dir->i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    int err;
    inode* i = ext2_new_inode(dir, int(S_IFDIR), &err);
    if (!i)
        return err;
    super_block* sb = dir->i_sb;
    i->i_op = &ext2_dir_inode_operations;
    i->i_size = long(sb->s_blocksize);
    i->i_blocks = 0;
    buffer_head* dir_block = ext2_bread(i, 0, 1, &err);
    if (!dir_block) {
        i->i_nlink--;
        mark_inode_dirty(i);
        iput(i);
        return err;
    }
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(dir_block->b_data);
    de->inode = u32(i->i_ino);
    de->name_len = 1;
    de->rec_len = u16(EXT2_DIR_REC_LEN(1));
    memcpy(de->name, ".\0\0", 4);
    set_type(dir, de, S_IFDIR);
    de = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + de->rec_len);
    de->inode = u32(dir->i_ino);
    de->rec_len = u16(sb->s_blocksize - EXT2_DIR_REC_LEN(1));
    de->name_len = 2;
    memcpy(de->name, "..\0", 4);
    set_type(dir, de, S_IFDIR);
    i->i_nlink = 2;
    mark_buffer_dirty(dir_block, 1);
    brelse(dir_block);
    i->i_mode = u16(S_IFDIR | (unsigned(mode) & (S_IRWXUGO | S_ISVTX) & ~unsigned(current->fs->umask)));
    if (dir->i_mode & S_ISGID)
        i->i_mode |= S_ISGID;
    mark_inode_dirty(i);
    buffer_head* bh = ext2_add_entry(dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len), &de, &err);
    if (!bh) {
        i->i_nlink = 0;
        mark_inode_dirty(i);
        iput(i);
        return err;
    }
    commit_entry(dir, de, bh, i);
    dir->i_nlink++;
    EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
    d_instantiate(d, i);
    brelse(bh);
    return 0;
}

int empty_dir(inode* i)
{
    super_block* sb = i->i_sb;
    int err;
    buffer_head* bh;
    // Anything that cannot be checked counts as "not empty": a directory
    // is removed only when all its records were seen.
    if (ext2_dir_end(i) < EXT2_DIR_REC_LEN(1) + EXT2_DIR_REC_LEN(2) || !(bh = ext2_bread(i, 0, 0, &err))) {
        ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - no data block", i->i_ino);
        return 0;
    }
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    ext2_dir_entry* de1 = nullptr;
    bool first_ok = ext2_check_dir_entry("empty_dir", i, de, bh, 0);
    if (first_ok)
        de1 = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + de->rec_len);
    if (!first_ok || de->inode != i->i_ino || !de1->inode || strcmp(".", de->name) ||
        !ext2_check_dir_entry("empty_dir", i, de1, bh, de->rec_len) || strcmp("..", de1->name)) {
        ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - no `.' or `..'", i->i_ino);
        brelse(bh);
        return 0;
    }
    u64 offset = unsigned(de->rec_len) + de1->rec_len;
    const u64 end = ext2_dir_end(i);
    de = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de1) + de1->rec_len);
    while (offset < end) {
        if (!bh || reinterpret_cast<char*>(de) >= sb->s_blocksize + bh->b_data) {
            brelse(bh);
            // Read without creating: a hole is skipped, never filled.
            bh = ext2_bread(i, int(offset >> sb->s_blocksize_bits), 0, &err);
            if (!bh) {
                if (err == -EFBIG) {
                    offset += sb->s_blocksize;
                    continue;
                }
                ext2_warning(sb, "empty_dir", "bad directory (dir #%lu) - unreadable block", i->i_ino);
                return 0;
            }
            de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
        }
        if (!ext2_check_dir_entry("empty_dir", i, de, bh, static_cast<unsigned long>(offset))) {
            brelse(bh);
            return 0;
        }
        if (de->inode) {
            brelse(bh);
            return 0;
        }
        offset += de->rec_len;
        de = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + de->rec_len);
    }
    brelse(bh);
    return 1;
}

namespace {

// The record after a directory block's first one (".." after ".").
inline ext2_dir_entry* parent_record(buffer_head* bh)
{
    ext2_dir_entry* de = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    return reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(de) + de->rec_len);
}

// A directory is removed only from the parent its ".." names: through a
// second name elsewhere (a damaged volume) it would be freed while its
// parent still names it. False after a report when block 0's ".." record
// names another directory than dir; a block 0 that cannot be read or whose
// first records are unsound is left to empty_dir, which refuses it.
bool named_by_parent(inode* dir, inode* victim, const char* function)
{
    int err;
    buffer_head* bh = ext2_bread(victim, 0, 0, &err);
    if (!bh)
        return true;
    unsigned first = reinterpret_cast<ext2_dir_entry*>(bh->b_data)->rec_len;
    unsigned long parent = dir->i_ino;
    if (first >= EXT2_DIR_REC_LEN(1) && first + EXT2_DIR_REC_LEN(2) <= victim->i_sb->s_blocksize) {
        const ext2_dir_entry* de = parent_record(bh);
        if (de->name_len == 2 && !memcmp(de->name, "..", 2))
            parent = de->inode;
    }
    brelse(bh);
    if (parent == dir->i_ino)
        return true;
    ext2_error(victim->i_sb, function, "directory named outside its parent - inode=%lu, named in #%lu, parent #%lu",
               victim->i_ino, dir->i_ino, parent);
    return false;
}

// The record of d in dir, for its removal: 0 with the record and its block
// (to release), -ENOENT when the name is gone, -EIO when the record names
// another inode than d's.
int entry_to_remove(inode* dir, dentry* d, ext2_dir_entry** de, buffer_head** bh)
{
    *bh = ext2_find_entry(dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len), de);
    if (!*bh)
        return -ENOENT;
    ext2_dquot_init(d->d_inode);
    if ((*de)->inode != d->d_inode->i_ino) {
        brelse(*bh);
        return -EIO;
    }
    return 0;
}

}  // namespace

int ext2_rmdir(inode* dir, dentry* d)
{
    ext2_dir_entry* de;
    buffer_head* bh;
    int retval = entry_to_remove(dir, d, &de, &bh);
    if (retval)
        return retval;
    inode* i = d->d_inode;
    retval = -EIO;
    if (!named_by_parent(dir, i, "ext2_rmdir"))
        goto end_rmdir;
    retval = -ENOTEMPTY;
    if (!empty_dir(i))
        goto end_rmdir;
    retval = ext2_delete_entry(de, bh);
    dir->i_version = ++global_event;
    if (retval)
        goto end_rmdir;
    dirty_dir_block(dir, bh);
    if (i->i_nlink != 2)
        ext2_warning(i->i_sb, "ext2_rmdir", "empty directory has nlink!=2 (%d)", int(i->i_nlink));
    i->i_version = ++global_event;
    i->i_nlink = 0;
    i->i_size = 0;
    mark_inode_dirty(i);
    dir->i_nlink--;
    i->i_ctime = dir->i_ctime = dir->i_mtime = ext2_now();
    EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
    d_delete(d);
end_rmdir:
    brelse(bh);
    return retval;
}

int ext2_unlink(inode* dir, dentry* d)
{
    inode* i = d->d_inode;
    ext2_dir_entry* de;
    buffer_head* bh;
    int retval = entry_to_remove(dir, d, &de, &bh);
    if (retval)
        return retval;
    if (!i->i_nlink) {
        ext2_warning(i->i_sb, "ext2_unlink", "Deleting nonexistent file (%lu), %d", i->i_ino, int(i->i_nlink));
        i->i_nlink = 1;
    }
    retval = ext2_delete_entry(de, bh);
    if (retval)
        goto end_unlink;
    dir->i_version = ++global_event;
    dirty_dir_block(dir, bh);
    dir->i_ctime = dir->i_mtime = ext2_now();
    EXT2_I(dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(dir);
    i->i_nlink--;
    mark_inode_dirty(i);
    i->i_ctime = dir->i_ctime;
    retval = 0;
    d_delete(d);
end_unlink:
    brelse(bh);
    return retval;
}

int ext2_symlink(inode* dir, dentry* d, const char* symname)
{
    int err;
    inode* i = ext2_new_inode(dir, int(S_IFLNK), &err);
    if (!i)
        return err;
    i->i_mode = u16(S_IFLNK | 0777);
    i->i_op = &ext2_symlink_inode_operations;
    unsigned long max = i->i_sb->s_blocksize - 1;
    unsigned long l = 0;
    while (l < max && symname[l])
        l++;
    char* link;
    buffer_head* name_block = nullptr;
    if (l >= EXT2_FAST_LINK_MAX) {
        name_block = ext2_bread(i, 0, 1, &err);
        if (!name_block) {
            i->i_nlink--;
            mark_inode_dirty(i);
            iput(i);
            return err;
        }
        link = name_block->b_data;
    } else {
        link = reinterpret_cast<char*>(EXT2_I(i)->i_data);
    }
    memcpy(link, symname, l);
    link[l] = 0;
    if (name_block) {
        mark_buffer_dirty(name_block, 1);
        brelse(name_block);
    }
    i->i_size = long(l);
    mark_inode_dirty(i);
    return add_nondir(dir, d, i);
}

int ext2_link(dentry* old_dentry, inode* dir, dentry* d)
{
    inode* i = old_dentry->d_inode;
    if (S_ISDIR(i->i_mode))
        return -EPERM;
    if (i->i_nlink >= EXT2_LINK_MAX)
        return -EMLINK;
    int err;
    ext2_dir_entry* de;
    buffer_head* bh = ext2_add_entry(dir, reinterpret_cast<const char*>(d->d_name.name), int(d->d_name.len), &de, &err);
    if (!bh)
        return err;
    commit_entry(dir, de, bh, i);
    brelse(bh);
    i->i_nlink++;
    i->i_ctime = ext2_now();
    mark_inode_dirty(i);
    i->i_count++;
    d_instantiate(d, i);
    return 0;
}

int ext2_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    buffer_head* old_bh = nullptr;
    buffer_head* new_bh = nullptr;
    buffer_head* dir_bh = nullptr;
    ext2_dir_entry* old_de;
    ext2_dir_entry* new_de;
    int retval;

    old_bh = ext2_find_entry(old_dir, reinterpret_cast<const char*>(old_dentry->d_name.name),
                             int(old_dentry->d_name.len), &old_de);
    retval = -ENOENT;
    if (!old_bh || old_de->inode != old_inode->i_ino)
        goto end_rename;

    new_bh = ext2_find_entry(new_dir, reinterpret_cast<const char*>(new_dentry->d_name.name),
                             int(new_dentry->d_name.len), &new_de);
    if (new_bh) {
        if (!new_inode) {
            brelse(new_bh);
            new_bh = nullptr;
        } else {
            ext2_dquot_init(new_inode);
        }
    }
    if (S_ISDIR(old_inode->i_mode)) {
        if (new_inode) {
            retval = -EIO;
            if (!named_by_parent(new_dir, new_inode, "ext2_rename"))
                goto end_rename;
            retval = -ENOTEMPTY;
            if (!empty_dir(new_inode))
                goto end_rename;
        }
        retval = -EIO;
        dir_bh = ext2_bread(old_inode, 0, 0, &retval);
        if (!dir_bh)
            goto end_rename;
        if (!ext2_check_dir_entry("ext2_rename", old_inode, reinterpret_cast<ext2_dir_entry*>(dir_bh->b_data),
                                  dir_bh, 0) ||
            parent_record(dir_bh)->inode != old_dir->i_ino) {
            retval = -EIO;
            goto end_rename;
        }
        retval = -EMLINK;
        if (!new_inode && new_dir != old_dir && new_dir->i_nlink >= EXT2_LINK_MAX)
            goto end_rename;
    }
    if (!new_bh) {
        new_bh = ext2_add_entry(new_dir, reinterpret_cast<const char*>(new_dentry->d_name.name),
                                int(new_dentry->d_name.len), &new_de, &retval);
        if (!new_bh)
            goto end_rename;
    }
    new_dir->i_version = ++global_event;

    // ok, that's it
    new_de->inode = u32(old_inode->i_ino);
    if (EXT2_HAS_FILETYPE(new_dir->i_sb))
        new_de->file_type = old_de->file_type;
    old_inode->i_ctime = ext2_now();
    mark_inode_dirty(old_inode);
    // A new record added to the old record's block only shortens records in
    // place, so old_de is still valid here.
    retval = ext2_delete_entry(old_de, old_bh);
    if (retval) {
        // Both names now lead to the inode; keep them rather than lose it.
        dirty_dir_block(new_dir, new_bh);
        retval = -EIO;
        goto end_rename;
    }
    old_dir->i_version = ++global_event;
    if (new_inode) {
        new_inode->i_nlink--;
        new_inode->i_ctime = ext2_now();
        mark_inode_dirty(new_inode);
    }
    old_dir->i_ctime = old_dir->i_mtime = ext2_now();
    EXT2_I(old_dir)->i_flags &= ~EXT2_INDEX_FL;
    mark_inode_dirty(old_dir);
    if (dir_bh) {
        parent_record(dir_bh)->inode = u32(new_dir->i_ino);
        mark_buffer_dirty(dir_bh, 1);
        old_dir->i_nlink--;
        mark_inode_dirty(old_dir);
        if (new_inode) {
            new_inode->i_nlink--;
            mark_inode_dirty(new_inode);
        } else {
            new_dir->i_nlink++;
            EXT2_I(new_dir)->i_flags &= ~EXT2_INDEX_FL;
            mark_inode_dirty(new_dir);
        }
    }
    dirty_dir_block(old_dir, old_bh);
    dirty_dir_block(new_dir, new_bh);
    retval = 0;

end_rename:
    brelse(dir_bh);
    brelse(old_bh);
    brelse(new_bh);
    return retval;
}
