// ext2 on volumes made by mke2fs: super-block validation against corrupted
// copies, directory record split and merge, symbolic-link placement,
// truncation across the indirect levels, the allocator's exits and the
// emptiness test of directories.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <stdexcept>
#include "ext2_fakes.h"
#include "kernel_fakes.h"
#include <vemox/ext2_fs.h>
#include <vemox/sched.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

std::string fixture(const char* name) { return std::string(EXT2_FIXTURES) + "/" + name; }

struct Volume : ::testing::Test {
    super_block* sb = nullptr;
    void TearDown() override
    {
        if (sb)
            fake::unmount(sb);
        fake::reset_caches();
    }
    void mount(const char* name, const char* options = nullptr)
    {
        ASSERT_TRUE(fake::load_volume(fixture(name).c_str())) << name;
        sb = fake::mount(options);
        ASSERT_NE(sb, nullptr) << fake::messages;
    }
    inode* root() { return sb->s_root->d_inode; }
    inode* lookup(inode* dir, const char* name)
    {
        ext2_dir_entry* de;
        buffer_head* bh = ext2_find_entry(dir, name, int(strlen(name)), &de);
        if (!bh)
            return nullptr;
        unsigned long ino = de->inode;
        brelse(bh);
        return iget(sb, ino);
    }
    ext2_superblock* es() { return EXT2_SB(sb)->s_es; }
};

// --- Super-block validation: each corrupted copy is refused with its
// message, and none crashes.

struct BadSuper {
    const char* image;
    const char* message;
    bool read_only;
};

const BadSuper bad_supers[] = {
    {"bad-magic.img", "VFS: Can't find an ext2 filesystem on dev", false},
    {"bad-log-block-3.img", "VFS: Unsupported blocksize on dev", false},
    {"bad-log-block-huge.img", "VFS: Unsupported blocksize on dev", false},
    {"bad-log-frag-huge.img", "VFS: Can't find an ext2 filesystem on dev", false},
    {"bad-frag-size.img", "EXT2-fs: fragsize 2048 != blocksize 1024 (not supported yet)", false},
    {"zero-blocks-per-group.img", "VFS: Can't find an ext2 filesystem on dev", false},
    {"zero-frags-per-group.img", "VFS: Can't find an ext2 filesystem on dev", false},
    {"zero-inodes-per-group.img", "VFS: Can't find an ext2 filesystem on dev", false},
    {"big-blocks-per-group.img", "EXT2-fs: #blocks per group too big: 8193", false},
    {"big-inodes-per-group.img", "EXT2-fs: #inodes per group too big: 8193", false},
    {"empty-data-zone.img", "VFS: Can't find an ext2 filesystem on dev", false},
    {"inode-size-256.img", "EXT2-fs: unsupported inode size: 256", false},
    {"incompat-0x4.img", "couldn't mount because of unsupported optional features", false},
    {"ro-compat-0x8.img", "couldn't mount RDWR because of unsupported optional features", false},
    {"bad-inode-table.img", "Inode table for group 0 not in group (block 8190)!", false},
    {"huge-blocks-count.img", "EXT2-fs: bad geometry: block count 4294967295 exceeds size of device (2048 blocks)",
     false},
    {"blocks-beyond-device.img", "EXT2-fs: bad geometry: block count 4096 exceeds size of device (2048 blocks)",
     false},
};

TEST(Ext2Super, CorruptedCopiesAreRefusedWithTheirMessage)
{
    for (const BadSuper& c : bad_supers) {
        ASSERT_TRUE(fake::load_volume(fixture(c.image).c_str())) << c.image;
        super_block* sb = fake::mount(nullptr, c.read_only);
        EXPECT_EQ(sb, nullptr) << c.image;
        EXPECT_NE(fake::messages.find(c.message), std::string::npos) << c.image << ": " << fake::messages;
        EXPECT_EQ(fake::buffers_in_use(), 0) << c.image;
        fake::reset_caches();
    }
}

// On a device that publishes no size, groups of one block over 2^32 - 1
// blocks are counted without wrapping: the mount asks for the table of
// 2^27 descriptor blocks they need and is refused without it.
TEST(Ext2Super, DescriptorCountOfAHugeVolumeDoesNotWrap)
{
    ASSERT_TRUE(fake::load_volume(fixture("huge-blocks-count.img").c_str()));
    blk_size[3] = nullptr;
    EXPECT_EQ(fake::mount(nullptr), nullptr);
    const std::string& log = fake::messages;
    EXPECT_NE(log.find("EXT2-fs: not enough memory"), std::string::npos) << log;
    EXPECT_EQ(fake::buffers_in_use(), 0);
    fake::reset_caches();
}

TEST(Ext2Super, UnsupportedReadOnlyCompatibleFeatureMountsReadOnly)
{
    ASSERT_TRUE(fake::load_volume(fixture("ro-compat-0x8.img").c_str()));
    super_block* sb = fake::mount(nullptr, true);
    ASSERT_NE(sb, nullptr) << fake::messages;
    int flags = 0;
    EXPECT_EQ(ext2_remount(sb, &flags, nullptr), -EINVAL);
    EXPECT_TRUE(sb->s_flags & MS_RDONLY);
    fake::unmount(sb);
    fake::reset_caches();
}

TEST(Ext2Super, RevisionAboveOneForcesReadOnly)
{
    ASSERT_TRUE(fake::load_volume(fixture("rev-2.img").c_str()));
    super_block* sb = fake::mount(nullptr);
    ASSERT_NE(sb, nullptr) << fake::messages;
    EXPECT_TRUE(sb->s_flags & MS_RDONLY);
    EXPECT_NE(fake::messages.find("revision level too high, forcing read/only mode"), std::string::npos);
    fake::unmount(sb);
    fake::reset_caches();
}

TEST(Ext2Super, OptionErrors)
{
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"check=bogus", "EXT2-fs: Invalid check option: bogus"},
        {"resuid=12x", "EXT2-fs: Invalid resuid option: x"},
        {"errors", "EXT2-fs: the errors option requires an argument"},
        {"nosuchoption", "EXT2-fs: Unrecognized mount option nosuchoption"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fake::load_volume(fixture("good-1k.img").c_str()));
        EXPECT_EQ(fake::mount(c.options), nullptr) << c.options;
        EXPECT_NE(fake::messages.find(c.message), std::string::npos) << c.options << ": " << fake::messages;
        fake::reset_caches();
    }
}

// The check options set and clear the check bits of the option word.
TEST(Ext2Super, CheckOptions)
{
    const struct {
        const char* options;
        u32 check_bits;
    } cases[] = {
        {nullptr, EXT2_MOUNT_CHECK_NORMAL},
        {"check=strict", EXT2_MOUNT_CHECK_NORMAL | EXT2_MOUNT_CHECK_STRICT},
        {"check=none", 0},
        {"nocheck", 0},
        {"check=strict,nocheck", 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fake::load_volume(fixture("good-1k.img").c_str()));
        char text[64] = {};
        if (c.options)
            strcpy(text, c.options);
        super_block* sb = fake::mount(c.options ? text : nullptr);
        ASSERT_NE(sb, nullptr) << (c.options ? c.options : "(none)") << ": " << fake::messages;
        EXPECT_EQ(EXT2_SB(sb)->s_mount_opt & (EXT2_MOUNT_CHECK_NORMAL | EXT2_MOUNT_CHECK_STRICT), c.check_bits)
            << (c.options ? c.options : "(none)");
        fake::unmount(sb);
        fake::reset_caches();
    }
}

TEST_F(Volume, MountCountsAndUninterpretedBytesSurviveMountAndUnmount)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    ext2_superblock* e = es();
    // Bytes the kernel does not interpret: planted now, checked after the
    // round trip.
    for (int k = 0; k < 100; k++)
        e->s_pad104[k] = u8(k + 1);
    unsigned short count = e->s_mnt_count;
    EXPECT_FALSE(e->s_state & EXT2_VALID_FS);
    fake::unmount(sb);
    sb = nullptr;
    std::vector<unsigned char>& v = fake::the_volume().bytes;
    auto* disk = reinterpret_cast<ext2_superblock*>(v.data() + 1024);
    EXPECT_TRUE(disk->s_state & EXT2_VALID_FS);
    EXPECT_EQ(disk->s_mnt_count, count);
    for (int k = 0; k < 100; k++)
        ASSERT_EQ(disk->s_pad104[k], k + 1);
}

TEST_F(Volume, InodeBytesNotInterpretedAreWrittenBackUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    inode* f = lookup(root(), "file");
    ASSERT_NE(f, nullptr);
    // Find the disk record the way the kernel does.
    ext2_sb_part* sbi = EXT2_SB(sb);
    ext2_group_desc* gd = ext2_get_group_desc(sb, 0, nullptr);
    unsigned long off = gd->bg_inode_table * 1024 + (f->i_ino - 1) * 128;
    auto* raw = reinterpret_cast<ext2_disk_inode*>(fake::the_volume().bytes.data() + off);
    raw->i_reserved1 = 0xA5A5A5A5;
    for (int k = 0; k < 10; k++)
        raw->i_rest[k] = u8(0x50 + k);
    f->i_mtime = 4242;
    ext2_write_inode(f);
    EXPECT_EQ(raw->i_mtime, 4242u);
    EXPECT_EQ(raw->i_reserved1, 0xA5A5A5A5u);
    for (int k = 0; k < 10; k++)
        EXPECT_EQ(raw->i_rest[k], 0x50 + k);
    (void)sbi;
    iput(f);
}

// A FIFO holding unread bytes (its in-memory size) and other special files
// are written with the size 0 the format wants.
TEST_F(Volume, SpecialFilesAreWrittenWithoutASize)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    const struct {
        const char* name;
        int mode;
    } cases[] = {{"fifo", S_IFIFO | 0644}, {"chr", S_IFCHR | 0600}, {"sock", S_IFSOCK | 0755}};
    for (const auto& c : cases) {
        dentry* d = fake::new_dentry(sb->s_root, c.name);
        ASSERT_EQ(ext2_mknod(root(), d, c.mode, 0x0301), 0) << c.name;
        inode* i = d->d_inode;
        i->i_size = 5;
        ext2_write_inode(i);
        ext2_sb_part* sbi = EXT2_SB(sb);
        unsigned long group = (i->i_ino - 1) / sbi->s_inodes_per_group;
        unsigned long index = (i->i_ino - 1) % sbi->s_inodes_per_group;
        ext2_group_desc* gd = ext2_get_group_desc(sb, unsigned(group), nullptr);
        unsigned long off = gd->bg_inode_table * 1024 + index * 128;
        auto* raw = reinterpret_cast<ext2_disk_inode*>(fake::the_volume().bytes.data() + off);
        EXPECT_EQ(raw->i_mode, unsigned(c.mode)) << c.name;
        EXPECT_EQ(raw->i_size, 0u) << c.name;
        EXPECT_EQ(i->i_size, 5) << c.name;
    }
}

TEST_F(Volume, FilesReadBackOnEveryBlockSizeAndRevision)
{
    for (const char* img : {"good-1k.img", "good-4k.img", "good-1k-rev0.img"}) {
        ASSERT_NO_FATAL_FAILURE(mount(img));
        inode* f = lookup(root(), "file");
        ASSERT_NE(f, nullptr) << img;
        EXPECT_EQ(f->i_size, 5120);
        for (long pos = 0; pos < f->i_size; pos += long(sb->s_blocksize)) {
            int err;
            buffer_head* bh = ext2_bread(f, int(pos / long(sb->s_blocksize)), 0, &err);
            ASSERT_NE(bh, nullptr);
            for (long k = 0; k < long(sb->s_blocksize) && pos + k < f->i_size; k++)
                ASSERT_EQ((unsigned char)bh->b_data[k], (unsigned char)((pos + k) & 0xff)) << img << " " << pos + k;
            brelse(bh);
        }
        iput(f);
        fake::unmount(sb);
        sb = nullptr;
        fake::reset_caches();
    }
}

// --- Directory records.

TEST_F(Volume, AddingToADirectoryOfDotAndDotDotSplitsDotDot)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    inode* dir = lookup(root(), "empty");
    ASSERT_NE(dir, nullptr);
    int err;
    ext2_dir_entry* de;
    buffer_head* bh = ext2_add_entry(dir, "ten-bytes!", 10, &de, &err);
    ASSERT_NE(bh, nullptr) << err;
    auto* dot = reinterpret_cast<ext2_dir_entry*>(bh->b_data);
    auto* dotdot = reinterpret_cast<ext2_dir_entry*>(bh->b_data + 12);
    EXPECT_EQ(dot->rec_len, 12);
    EXPECT_EQ(dotdot->rec_len, 12);
    EXPECT_EQ(reinterpret_cast<char*>(de), bh->b_data + 24);
    EXPECT_EQ(de->rec_len, 1000);
    EXPECT_EQ(de->name_len, 10);
    EXPECT_FALSE(EXT2_I(dir)->i_flags & EXT2_INDEX_FL);
    // Deleting any record but the first merges it into its predecessor.
    de->inode = 99;
    EXPECT_EQ(ext2_delete_entry(de, bh), 0);
    EXPECT_EQ(dotdot->rec_len, 1012);
    // The first record of a block keeps its length with inode 0.
    EXPECT_EQ(ext2_delete_entry(dot, bh), 0);
    EXPECT_EQ(dot->inode, 0u);
    EXPECT_EQ(dot->rec_len, 12);
    brelse(bh);
    iput(dir);
}

// Names that agree in their length, their first or their last four bytes,
// short names, and a directory of several blocks: search and insertion
// compare whole names, insertion takes the first record with room, and a
// bad record on the way stops it.
TEST_F(Volume, DirectorySearchAndInsertionCompareWholeNames)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    inode* dir = lookup(root(), "empty");
    ASSERT_NE(dir, nullptr);
    auto add = [&](const std::string& name) {
        int err;
        ext2_dir_entry* de;
        buffer_head* bh = ext2_add_entry(dir, name.c_str(), int(name.size()), &de, &err);
        if (!bh)
            return err;
        de->inode = 11;
        brelse(bh);
        return 0;
    };
    auto found = [&](const std::string& name) {
        ext2_dir_entry* de;
        buffer_head* bh = ext2_find_entry(dir, name.c_str(), int(name.size()), &de);
        if (!bh)
            return std::string("(none)");
        std::string got(de->name, de->name_len);
        brelse(bh);
        return got;
    };
    std::vector<std::string> names = {"a", "ab", "abc", "abcd", "abcde", "abcdX", "abce", "abcdefgh", "abcdefgi",
                                      "xbcdefgh", "ENTRY-number-1042"};
    for (int k = 0; k < 100; k++)
        names.push_back("entry-number-" + std::to_string(1000 + k));
    for (const std::string& n : names)
        ASSERT_EQ(add(n), 0) << n;
    EXPECT_GT(dir->i_size, 2048);
    for (const std::string& n : names)
        EXPECT_EQ(found(n), n);
    for (const char* missing : {"abcdY", "abcdefgj", "abd", "b", "entry-number-0999", "entry-number-10999",
                                "ybcdefgh", "ENTRY-number-1043", "Entry-number-1042"})
        EXPECT_EQ(found(missing), "(none)") << missing;
    for (const char* again : {"abc", "abcdefgi", "entry-number-1099", "xbcdefgh", "ENTRY-number-1042"})
        EXPECT_EQ(add(again), -EEXIST) << again;

    // A record deleted in the first block leaves room there: the next name
    // of that length goes into it, not to the end.
    ext2_dir_entry* de;
    buffer_head* bh = ext2_find_entry(dir, "abcdX", 5, &de);
    ASSERT_NE(bh, nullptr);
    char* where = reinterpret_cast<char*>(de);
    ASSERT_EQ(ext2_delete_entry(de, bh), 0);
    brelse(bh);
    EXPECT_EQ(found("abcdX"), "(none)");
    ASSERT_EQ(add("vwxyz"), 0);
    bh = ext2_find_entry(dir, "vwxyz", 5, &de);
    ASSERT_NE(bh, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(de), where);
    brelse(bh);

    // A record whose length is not a multiple of four, before any room.
    bh = ext2_find_entry(dir, "a", 1, &de);
    ASSERT_NE(bh, nullptr);
    de->rec_len = 14;
    EXPECT_EQ(add("new-name"), -ENOENT);
    de->rec_len = 12;
    brelse(bh);
    iput(dir);
}

TEST_F(Volume, FileTypeByteOnlyWithTheFeature)
{
    for (auto [img, type] : {std::pair{"good-1k.img", 1}, std::pair{"good-1k-rev0.img", 0}}) {
        ASSERT_NO_FATAL_FAILURE(mount(img));
        dentry* d = fake::new_dentry(sb->s_root, "new-file");
        ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
        ext2_dir_entry* de;
        buffer_head* bh = ext2_find_entry(root(), "new-file", 8, &de);
        ASSERT_NE(bh, nullptr);
        EXPECT_EQ(de->file_type, type) << img;
        brelse(bh);
        iput(d->d_inode);
        fake::unmount(sb);
        sb = nullptr;
        fake::reset_caches();
    }
}

TEST_F(Volume, LinkRefusesDirectories)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    dentry* src = fake::new_dentry(sb->s_root, "dir");
    src->d_inode = lookup(root(), "dir");
    ASSERT_NE(src->d_inode, nullptr);
    dentry* d = fake::new_dentry(sb->s_root, "dir-link");
    EXPECT_EQ(ext2_link(src, root(), d), -EPERM);
    ext2_dir_entry* de;
    EXPECT_EQ(ext2_find_entry(root(), "dir-link", 8, &de), nullptr);
    iput(src->d_inode);
}

TEST_F(Volume, EmptyDirAnswersNotEmptyOnAnyErrorAndNeverAllocates)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    inode* dir = lookup(root(), "empty");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(empty_dir(dir), 1);
    // A hole as second block is skipped without being filled.
    dir->i_size = 2048;
    unsigned long blocks = dir->i_blocks;
    EXPECT_EQ(empty_dir(dir), 1);
    EXPECT_EQ(EXT2_I(dir)->i_data[1], 0u);
    EXPECT_EQ(dir->i_blocks, blocks);
    dir->i_size = 1024;
    // An unreadable first block (its cached copy dropped first).
    fake::the_volume().unreadable.insert(EXT2_I(dir)->i_data[0]);
    buffer_head* cached = get_hash_table(dir->i_dev, int(EXT2_I(dir)->i_data[0]), 1024);
    if (cached) {
        mark_buffer_uptodate(cached, 0);
        brelse(cached);
    }
    EXPECT_EQ(empty_dir(dir), 0);
    fake::the_volume().unreadable.clear();
    // A malformed record after "." and "..".
    int err;
    buffer_head* bh = ext2_bread(dir, 0, 0, &err);
    ASSERT_NE(bh, nullptr);
    auto* dotdot = reinterpret_cast<ext2_dir_entry*>(bh->b_data + 12);
    dotdot->rec_len = 12;
    auto* bad = reinterpret_cast<ext2_dir_entry*>(bh->b_data + 24);
    bad->inode = 0;
    bad->rec_len = 3;
    EXPECT_EQ(empty_dir(dir), 0);
    // No "." first.
    dotdot->rec_len = 1012;
    reinterpret_cast<ext2_dir_entry*>(bh->b_data)->name[0] = 'x';
    EXPECT_EQ(empty_dir(dir), 0);
    brelse(bh);
    iput(dir);
}

// --- A directory whose size claims nearly 4 GB while it holds one block:
// every walk ends after the blocks it really holds.

int count_names(void* cookie, const char*, int, off_t, unsigned long)
{
    ++*static_cast<int*>(cookie);
    return 0;
}

TEST_F(Volume, DirectoryWalksStopAtTheBlocksTheDirectoryHolds)
{
    ASSERT_NO_FATAL_FAILURE(mount("dir-size-huge.img"));
    inode* dir = lookup(root(), "dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(u32(dir->i_size), 0xfffffc01u);
    ext2_dir_entry* de;
    EXPECT_EQ(ext2_find_entry(dir, "missing", 7, &de), nullptr);
    buffer_head* bh = ext2_find_entry(dir, "..", 2, &de);
    ASSERT_NE(bh, nullptr);
    brelse(bh);
    EXPECT_EQ(empty_dir(dir), 1);

    dentry d{};
    d.d_inode = dir;
    file f{};
    f.f_dentry = &d;
    int names = 0;
    EXPECT_EQ(ext2_readdir(&f, &names, count_names), 0);
    EXPECT_EQ(names, 2);
    EXPECT_EQ(f.f_pos, 1024);

    // A name that fits in the block goes there; one more block makes the
    // size the blocks held.
    int err = 0;
    bh = ext2_add_entry(dir, "new", 3, &de, &err);
    ASSERT_NE(bh, nullptr) << err;
    de->inode = EXT2_ROOT_INO;
    brelse(bh);
    std::string big(255, 'n');
    for (int k = 0; k < 4; k++) {
        big[0] = char('a' + k);
        bh = ext2_add_entry(dir, big.c_str(), int(big.size()), &de, &err);
        ASSERT_NE(bh, nullptr) << err;
        de->inode = EXT2_ROOT_INO;
        brelse(bh);
    }
    EXPECT_EQ(dir->i_size, 2048);
    bh = ext2_find_entry(dir, big.c_str(), int(big.size()), &de);
    EXPECT_NE(bh, nullptr);
    if (bh)
        brelse(bh);
    iput(dir);
}

// --- Symbolic links: up to 59 bytes in the inode, from 60 in a block.

TEST_F(Volume, SymbolicLinkPlacement)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    for (int len : {1, 59, 60, 200, 1023, 2000}) {
        std::string target(size_t(len), 'q');
        std::string name = "link-" + std::to_string(len);
        dentry* d = fake::new_dentry(sb->s_root, name.c_str());
        ASSERT_EQ(ext2_symlink(root(), d, target.c_str()), 0) << len;
        inode* l = d->d_inode;
        int stored = len < 1024 ? len : 1023;
        EXPECT_EQ(l->i_size, stored);
        if (len < 60) {
            EXPECT_EQ(l->i_blocks, 0u) << len;
            EXPECT_EQ(memcmp(EXT2_I(l)->i_data, target.data(), size_t(len)), 0);
        } else {
            EXPECT_EQ(l->i_blocks, 2u) << len;
        }
        char buf[2048];
        EXPECT_EQ(ext2_readlink(d, buf, sizeof(buf)), stored) << len;
        EXPECT_EQ(memcmp(buf, target.data(), size_t(stored)), 0);
        if (len >= 20) {
            EXPECT_EQ(ext2_readlink(d, buf, 10), 10);
        }
        iput(l);
    }
}

// --- Truncation across the indirect levels.

struct Truncate : Volume {
    inode* f = nullptr;
    unsigned long free_before = 0;
    void make_file(int nblocks)
    {
        ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
        free_before = es()->s_free_blocks_count;
        dentry* d = fake::new_dentry(sb->s_root, "t");
        ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
        f = d->d_inode;
        for (int b = 0; b < nblocks; b++) {
            int err;
            buffer_head* bh = ext2_getblk(f, b, 1, &err);
            ASSERT_NE(bh, nullptr) << b << " " << err;
            brelse(bh);
        }
        f->i_size = long(nblocks) * 1024;
        ext2_discard_prealloc(f);
    }
    bool block_in_use(unsigned long block)
    {
        ext2_group_desc* gd = ext2_get_group_desc(sb, 0, nullptr);
        const unsigned char* map = fake::the_volume().bytes.data() + gd->bg_block_bitmap * 1024;
        unsigned long bit = block - 1;
        return map[bit / 8] & (1 << (bit % 8));
    }
};

TEST_F(Truncate, AcrossTheDoubleAndSingleIndirectBoundaries)
{
    ASSERT_NO_FATAL_FAILURE(make_file(270));
    ext2_inode_part* ei = EXT2_I(f);
    u32 dind = ei->i_data[EXT2_DIND_BLOCK];
    u32 ind = ei->i_data[EXT2_IND_BLOCK];
    ASSERT_NE(dind, 0u);
    // 270 data blocks, the single, the double and one second-level block.
    EXPECT_EQ(f->i_blocks, (270u + 3) * 2);
    f->i_size = 13 * 1024;
    ext2_truncate(f);
    EXPECT_EQ(ei->i_data[EXT2_DIND_BLOCK], 0u);
    EXPECT_FALSE(block_in_use(dind));
    EXPECT_EQ(f->i_blocks, 14u * 2);
    // 13 blocks to 12: data block 12 goes, then the empty single indirect.
    f->i_size = 12 * 1024;
    ext2_truncate(f);
    EXPECT_EQ(ei->i_data[EXT2_IND_BLOCK], 0u);
    EXPECT_FALSE(block_in_use(ind));
    EXPECT_EQ(f->i_blocks, 12u * 2);
    f->i_size = 0;
    ext2_truncate(f);
    EXPECT_EQ(f->i_blocks, 0u);
    for (int k = 0; k < EXT2_N_BLOCKS; k++)
        EXPECT_EQ(ei->i_data[k], 0u);
    EXPECT_EQ(es()->s_free_blocks_count, free_before);
    iput(f);
}

TEST_F(Truncate, ThroughTheTripleIndirectLevel)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    free_before = es()->s_free_blocks_count;
    dentry* d = fake::new_dentry(sb->s_root, "t3");
    ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
    f = d->d_inode;
    const long first_triple = 12 + 256 + 256 * 256;
    for (long b : {0l, first_triple, first_triple + 256 * 256 + 5}) {
        int err;
        buffer_head* bh = ext2_getblk(f, b, 1, &err);
        ASSERT_NE(bh, nullptr) << b;
        brelse(bh);
    }
    EXPECT_EQ(ext2_bmap(f, int(first_triple + 1)), 0);
    EXPECT_NE(ext2_bmap(f, int(first_triple)), 0);
    EXPECT_EQ(ext2_bmap(f, int(12 + 256 + 65536 + 16777216)), 0);
    EXPECT_NE(fake::messages.find("block > big"), std::string::npos);
    f->i_size = (first_triple + 1) * 1024;
    ext2_discard_prealloc(f);
    ext2_truncate(f);
    EXPECT_NE(ext2_bmap(f, int(first_triple)), 0);
    EXPECT_EQ(ext2_bmap(f, int(first_triple + 256 * 256 + 5)), 0);
    f->i_size = 0;
    ext2_truncate(f);
    EXPECT_EQ(f->i_blocks, 0u);
    EXPECT_EQ(es()->s_free_blocks_count, free_before);
    iput(f);
}

TEST_F(Truncate, ABufferThatStaysInUseEndsTheRetriesWithoutLosingBlocks)
{
    ASSERT_NO_FATAL_FAILURE(make_file(13));
    ext2_inode_part* ei = EXT2_I(f);
    u32 ind = ei->i_data[EXT2_IND_BLOCK];
    int data12 = ext2_bmap(f, 12);
    buffer_head* held = get_hash_table(f->i_dev, data12, 1024);
    ASSERT_NE(held, nullptr);
    f->i_size = 12 * 1024;
    ext2_truncate(f);
    EXPECT_GT(fake::schedules, 0);
    EXPECT_NE(fake::messages.find("blocks still in use"), std::string::npos);
    // Nothing freed under the holder.
    EXPECT_TRUE(block_in_use(unsigned(data12)));
    EXPECT_EQ(ei->i_data[EXT2_IND_BLOCK], ind);
    brelse(held);
    fake::schedules = 0;
    ext2_truncate(f);
    EXPECT_EQ(fake::schedules, 0);
    EXPECT_FALSE(block_in_use(unsigned(data12)));
    EXPECT_EQ(ei->i_data[EXT2_IND_BLOCK], 0u);
    iput(f);
}

// --- Block allocation.

TEST_F(Volume, AllocationBeyondTheBlocksCountIsUndoneWhole)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    dentry* d = fake::new_dentry(sb->s_root, "a");
    ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
    inode* f = d->d_inode;
    // The last block (2047, bit 2046) busy and the padding bits past the
    // volume's end (block 2048 on) wrongly clear.
    ext2_group_desc* gd = ext2_get_group_desc(sb, 0, nullptr);
    unsigned char* map = fake::the_volume().bytes.data() + gd->bg_block_bitmap * 1024;
    map[2046 / 8] |= 1 << (2046 % 8);
    for (int bit = 2047; bit < 2047 + 16; bit++)
        map[bit / 8] &= u8(~(1 << (bit % 8)));
    unsigned long free_sb = es()->s_free_blocks_count;
    unsigned free_group = gd->bg_free_blocks_count;
    int err = 0;
    int block = ext2_new_block(f, 2047, &EXT2_I(f)->i_prealloc_count, &EXT2_I(f)->i_prealloc_block, &err);
    EXPECT_EQ(block, 0);
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_NE(fake::messages.find("block >= blocks count"), std::string::npos);
    for (int bit = 2047; bit < 2047 + 16; bit++)
        EXPECT_FALSE(map[bit / 8] & (1 << (bit % 8))) << bit;
    EXPECT_EQ(EXT2_I(f)->i_prealloc_count, 0u);
    EXPECT_EQ(es()->s_free_blocks_count, free_sb);
    EXPECT_EQ(gd->bg_free_blocks_count, free_group);
    iput(f);
}

// A block bitmap that calls the group's own bitmaps and inode table free:
// the allocator never hands one out (it would be zeroed and written over),
// strict checking or not. Each is marked in use again, the search goes on
// to a data block, and the machine is not stopped.
TEST_F(Volume, AllocationSkipsMetadataADamagedBitmapCallsFree)
{
    for (const char* options : {static_cast<const char*>(nullptr), "check=strict"}) {
        SCOPED_TRACE(options ? options : "default checks");
        ASSERT_NO_FATAL_FAILURE(mount("good-1k.img", options));
        dentry* d = fake::new_dentry(sb->s_root, "m");
        ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
        inode* f = d->d_inode;
        ext2_sb_part* sbi = EXT2_SB(sb);
        ext2_group_desc* gd = ext2_get_group_desc(sb, 0, nullptr);
        unsigned char* map = fake::the_volume().bytes.data() + gd->bg_block_bitmap * 1024;
        const u32 first = gd->bg_block_bitmap, end = gd->bg_inode_table + sbi->s_itb_per_group;
        ASSERT_EQ(gd->bg_inode_bitmap, first + 1) << "the fixture changed";
        ASSERT_EQ(gd->bg_inode_table, first + 2) << "the fixture changed";
        for (u32 b = first; b < end; b++) {
            u32 bit = b - es()->s_first_data_block;
            map[bit / 8] &= u8(~(1 << (bit % 8)));
        }
        fake::messages.clear();
        int err = 0;
        int block = 0;
        EXPECT_NO_THROW(block = ext2_new_block(f, first, nullptr, nullptr, &err));
        EXPECT_EQ(err, 0);
        EXPECT_GE(u32(block), end);
        EXPECT_EQ(ext2_block_fault(sb, u32(block)), nullptr);
        for (u32 b = first; b < end; b++) {
            u32 bit = b - es()->s_first_data_block;
            EXPECT_TRUE(map[bit / 8] & (1 << (bit % 8))) << "block " << b << " left free";
        }
        EXPECT_NE(fake::messages.find("Allocating block in system zone - block = " + std::to_string(first)),
                  std::string::npos)
            << fake::messages;
        EXPECT_EQ(fake::messages.find("panic"), std::string::npos) << fake::messages;
        ext2_free_blocks(f, block, 1);
        iput(f);
        fake::unmount(sb);
        sb = nullptr;
        fake::reset_caches();
    }
}

TEST_F(Volume, AllocationPrefersTheGoalAndPreallocatesAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    dentry* d = fake::new_dentry(sb->s_root, "p");
    ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
    inode* f = d->d_inode;
    unsigned long free_sb = es()->s_free_blocks_count;
    int err;
    int b = ext2_alloc_block(f, 1500, &err);
    EXPECT_EQ(b, 1500);
    EXPECT_EQ(EXT2_I(f)->i_prealloc_block, 1501u);
    EXPECT_EQ(EXT2_I(f)->i_prealloc_count, 7u);
    EXPECT_EQ(es()->s_free_blocks_count, free_sb - 8);
    // A sequential successor comes from the preallocation.
    EXPECT_EQ(ext2_alloc_block(f, 1501, &err), 1501);
    EXPECT_EQ(EXT2_I(f)->i_prealloc_count, 6u);
    ext2_discard_prealloc(f);
    EXPECT_EQ(es()->s_free_blocks_count, free_sb - 2);
    ext2_free_blocks(f, 1500, 2);
    EXPECT_EQ(es()->s_free_blocks_count, free_sb);
    iput(f);
}

TEST_F(Volume, ReserveRefusesOrdinaryUsers)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img"));
    dentry* d = fake::new_dentry(sb->s_root, "r");
    ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
    inode* f = d->d_inode;
    es()->s_free_blocks_count = es()->s_r_blocks_count;
    current->fsuid = 1000;
    fake::has_capability = 0;
    int err = 0;
    EXPECT_EQ(ext2_new_block(f, 1500, nullptr, nullptr, &err), 0);
    EXPECT_EQ(err, -ENOSPC);
    fake::has_capability = 1;
    EXPECT_NE(ext2_new_block(f, 1500, nullptr, nullptr, &err), 0);
    current->fsuid = 0;
    iput(f);
}

// --- Status, backup super blocks and error behaviours.

TEST(Ext2Super, SparseGroupsArePowersOfThreeFiveAndSeven)
{
    std::vector<int> carrying;
    for (int g = 0; g < 50; g++)
        if (ext2_group_sparse(g))
            carrying.push_back(g);
    EXPECT_EQ(carrying, (std::vector<int>{0, 1, 3, 5, 7, 9, 25, 27, 49}));
}

TEST_F(Volume, StatusCountsTheOverheadOutUnlessMinixdf)
{
    for (auto [options, blocks] : {std::pair{(const char*)nullptr, 2048l - (1 + 2 + 34)},
                                   std::pair{"minixdf", 2048l}}) {
        ASSERT_NO_FATAL_FAILURE(mount("good-1k.img", options));
        kstatfs st;
        ASSERT_EQ(ext2_statfs(sb, &st, sizeof(st)), 0);
        EXPECT_EQ(st.f_type, 0xEF53);
        EXPECT_EQ(st.f_bsize, 1024);
        EXPECT_EQ(st.f_blocks, blocks);
        EXPECT_EQ(st.f_bfree, long(es()->s_free_blocks_count));
        EXPECT_EQ(st.f_bavail, long(es()->s_free_blocks_count - es()->s_r_blocks_count));
        EXPECT_EQ(st.f_files, 256);
        EXPECT_EQ(st.f_namelen, 255);
        fake::unmount(sb);
        sb = nullptr;
        fake::reset_caches();
    }
}

TEST_F(Volume, BackupSuperBlockThroughTheSbOption)
{
    // Group 1 of the 16-group volume starts at block 257 with a copy.
    for (const char* option : {"sb=257", "sb=0x101"}) {
        ASSERT_NO_FATAL_FAILURE(mount("groups16-1k.img", option));
        EXPECT_EQ(EXT2_SB(sb)->s_sbh->b_blocknr, 257u) << option;
        EXPECT_EQ(EXT2_SB(sb)->s_groups_count, 16u);
        fake::unmount(sb);
        sb = nullptr;
        fake::reset_caches();
    }
}

TEST_F(Volume, ErrorsRemountReadOnlyAndMarkTheVolume)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img", "errors=remount-ro"));
    ext2_error(sb, "test", "planted %d", 1);
    EXPECT_TRUE(sb->s_flags & MS_RDONLY);
    EXPECT_TRUE(es()->s_state & EXT2_ERROR_FS);
    EXPECT_NE(fake::messages.find("EXT2-fs error (device hda): test: planted 1"), std::string::npos);
    EXPECT_NE(fake::messages.find("Remounting filesystem read-only"), std::string::npos);
}

TEST_F(Volume, ErrorsPanicStopsTheSystem)
{
    ASSERT_NO_FATAL_FAILURE(mount("good-1k.img", "errors=panic"));
    EXPECT_THROW(ext2_error(sb, "test", "planted"), std::runtime_error);
    EXPECT_NE(fake::messages.find("EXT2-fs panic (device hda): test: planted"), std::string::npos);
}

// --- Inode placement and the bitmap caches on volumes of several groups.

TEST_F(Volume, DirectoriesGoToAGroupWithManyFreeInodesAndTheMostFreeBlocks)
{
    ASSERT_NO_FATAL_FAILURE(mount("groups4-1k.img"));
    ASSERT_EQ(EXT2_SB(sb)->s_groups_count, 4u);
    const struct {
        unsigned inodes[4];
        unsigned blocks[4];
        int group;
    } cases[] = {
        {{10, 40, 40, 30}, {5, 100, 200, 300}, 3},
        {{10, 40, 40, 30}, {5, 100, 100, 50}, 1},
        {{0, 0, 0, 0}, {5, 5, 5, 5}, -1},
    };
    for (const auto& c : cases) {
        unsigned total = 0;
        for (unsigned g = 0; g < 4; g++) {
            ext2_group_desc* gd = ext2_get_group_desc(sb, g, nullptr);
            gd->bg_free_inodes_count = u16(c.inodes[g]);
            gd->bg_free_blocks_count = u16(c.blocks[g]);
            total += c.inodes[g];
        }
        es()->s_free_inodes_count = total;
        EXPECT_EQ(ext2_find_group_dir(sb), c.group);
    }
}

TEST_F(Volume, OtherInodesStayNearTheParentThenProbeThenScan)
{
    ASSERT_NO_FATAL_FAILURE(mount("groups16-1k.img"));
    ASSERT_EQ(EXT2_SB(sb)->s_groups_count, 16u);
    // Only one group has a free inode; from parent group 5 the probe visits
    // 6, 8, 12 and 4, then the scan runs from 7 on.
    for (int free_group : {5, 6, 8, 12, 4, 7, 15, 3}) {
        for (unsigned g = 0; g < 16; g++)
            ext2_get_group_desc(sb, g, nullptr)->bg_free_inodes_count = g == unsigned(free_group) ? 1 : 0;
        EXPECT_EQ(ext2_find_group_other(sb, 5), free_group);
    }
    for (unsigned g = 0; g < 16; g++)
        ext2_get_group_desc(sb, g, nullptr)->bg_free_inodes_count = 0;
    EXPECT_EQ(ext2_find_group_other(sb, 5), -1);
}

TEST_F(Volume, BlockBitmapCacheServesMoreGroupsThanSlots)
{
    ASSERT_NO_FATAL_FAILURE(mount("groups16-1k.img"));
    EXPECT_EQ(fake::messages.find("error"), std::string::npos) << fake::messages;
    dentry* d = fake::new_dentry(sb->s_root, "spread");
    ASSERT_EQ(ext2_create(root(), d, S_IFREG | 0644), 0);
    inode* f = d->d_inode;
    ext2_sb_part* sbi = EXT2_SB(sb);
    std::vector<int> got;
    for (int round = 0; round < 2; round++) {
        for (unsigned g = 0; g < 16; g++) {
            int err;
            unsigned long goal = 1 + g * 256 + 200;
            int b = ext2_new_block(f, goal, nullptr, nullptr, &err);
            ASSERT_NE(b, 0) << g;
            EXPECT_EQ((unsigned(b) - 1) / 256, g);
            EXPECT_EQ(sbi->s_block_bitmap_number[0], g);
            EXPECT_LE(sbi->s_loaded_block_bitmaps, 8);
            got.push_back(b);
        }
    }
    // Every block is marked in its group's bitmap on the volume, and the
    // counts agree with the bitmaps.
    for (int b : got) {
        unsigned g = (unsigned(b) - 1) / 256;
        ext2_group_desc* gd = ext2_get_group_desc(sb, g, nullptr);
        const unsigned char* map = fake::the_volume().bytes.data() + gd->bg_block_bitmap * 1024;
        unsigned bit = (unsigned(b) - 1) % 256;
        EXPECT_TRUE(map[bit / 8] & (1 << (bit % 8))) << b;
    }
    fake::messages.clear();
    ext2_check_blocks_bitmap(sb);
    ext2_check_inodes_bitmap(sb);
    EXPECT_EQ(fake::messages.find("error"), std::string::npos) << fake::messages;
    for (int b : got)
        ext2_free_blocks(f, unsigned(b), 1);
    iput(f);
}

// Descriptors damaged after the mount (the device written under the
// volume): the check names each block outside its group and reads nothing
// past the bitmap.
TEST_F(Volume, BitmapCheckNamesDescriptorBlocksOutsideTheirGroup)
{
    ASSERT_NO_FATAL_FAILURE(mount("groups16-1k.img"));
    ext2_group_desc* gd = ext2_get_group_desc(sb, 3, nullptr);
    ASSERT_NE(gd, nullptr);
    const ext2_group_desc saved = *gd;
    gd->bg_inode_bitmap = 0x7fffffff;
    gd->bg_inode_table = 0;
    fake::messages.clear();
    ext2_check_blocks_bitmap(sb);
    *gd = saved;
    EXPECT_NE(fake::messages.find("Inode bitmap for group 3 not in group (block 2147483647)"), std::string::npos)
        << fake::messages;
    EXPECT_NE(fake::messages.find("Inode table for group 3 not in group (block 0)"), std::string::npos)
        << fake::messages;
    EXPECT_EQ(fake::messages.find("Block bitmap for group 3"), std::string::npos) << fake::messages;
}

// A block pointer is refused when it names any group's super-block copy,
// descriptor blocks, bitmaps or inode-table blocks, lies outside the data
// zone, or names an indirect block above it; the data blocks right after a
// group's inode table are accepted. The refusal is reported once per inode.
TEST(Ext2Pointers, MetadataOfEveryGroupIsRefusedOncePerInode)
{
    for (const char* image : {"groups16-1k.img", "good-4k.img", "good-1k-rev0.img"}) {
        ASSERT_TRUE(fake::load_volume(fixture(image).c_str())) << image;
        super_block* sb = fake::mount(nullptr);
        ASSERT_NE(sb, nullptr) << image << ": " << fake::messages;
        ext2_sb_part* sbi = EXT2_SB(sb);
        ext2_superblock* es = sbi->s_es;
        inode* i = sb->s_root->d_inode;
        auto ok = [&](u32 block) { return ext2_pointer_ok(i, "test", block, nullptr, 0); };
        fake::messages.clear();
        for (u32 g = 0; g < sbi->s_groups_count; g++) {
            SCOPED_TRACE(std::string(image) + " group " + std::to_string(g));
            u32 base = es->s_first_data_block + g * sbi->s_blocks_per_group;
            bool copy = !(sbi->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER) || ext2_group_sparse(int(g));
            if (copy && base) {
                EXPECT_FALSE(ok(base));
                EXPECT_FALSE(ok(base + sbi->s_gdb_count));
            }
            ext2_group_desc* gd = ext2_get_group_desc(sb, g, nullptr);
            ASSERT_NE(gd, nullptr);
            EXPECT_FALSE(ok(gd->bg_block_bitmap));
            EXPECT_FALSE(ok(gd->bg_inode_bitmap));
            EXPECT_FALSE(ok(gd->bg_inode_table));
            EXPECT_FALSE(ok(gd->bg_inode_table + sbi->s_itb_per_group - 1));
            EXPECT_TRUE(ok(gd->bg_inode_table + sbi->s_itb_per_group));
        }
        EXPECT_FALSE(ok(es->s_blocks_count));
        EXPECT_FALSE(ok(0xFFFFFFFFu));
        u32 data = ext2_get_group_desc(sb, 0, nullptr)->bg_inode_table + sbi->s_itb_per_group;
        const u32 above[] = {data, data + 1};
        EXPECT_FALSE(ext2_pointer_ok(i, "test", data, above, 2));
        EXPECT_FALSE(ext2_pointer_ok(i, "test", data + 1, above, 2));
        EXPECT_TRUE(ext2_pointer_ok(i, "test", data + 2, above, 2));
        size_t first = fake::messages.find("EXT2-fs error");
        EXPECT_NE(first, std::string::npos) << fake::messages;
        EXPECT_EQ(fake::messages.find("EXT2-fs error", first + 1), std::string::npos) << fake::messages;
        fake::unmount(sb);
        fake::reset_caches();
    }
}

// Inodes per group that do not make the inodes count, or do not fill whole
// inode-table blocks, refuse the mount before any inode is read.
TEST(Ext2Super, InodesPerGroupMustFitTheGroups)
{
    struct {
        u32 inodes_count, inodes_per_group;
        const char* message;
    } const cases[] = {
        {0, 0x405, "EXT2-fs: bad geometry: inodes count 256 is not 4 groups of 1029 inodes"},
        {4 * 20, 20, "EXT2-fs: bad geometry: 20 inodes per group do not fill whole blocks of 8 inodes"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fake::load_volume(fixture("groups4-1k.img").c_str()));
        unsigned char* es = fake::the_volume().bytes.data() + 1024;
        u32 count;
        memcpy(&count, es, 4);
        ASSERT_EQ(count, 256u) << "the fixture changed";
        if (c.inodes_count)
            memcpy(es, &c.inodes_count, 4);
        memcpy(es + 40, &c.inodes_per_group, 4);
        fake::messages.clear();
        EXPECT_EQ(fake::mount(nullptr), nullptr);
        EXPECT_NE(fake::messages.find(c.message), std::string::npos) << fake::messages;
        EXPECT_EQ(fake::buffers_in_use(), 0);
        fake::reset_caches();
    }
}

// Within a group the block bitmap, the inode bitmap and the inode table
// must not overlap: an inode bitmap that is the block bitmap would have
// freed inodes clear blocks' bits, a bitmap in the table would have the
// allocators write over inodes. Nor may they lie on a super block or
// descriptor copy (the primary, and the backups of groups 1 and 3 here),
// which the allocators' bits would overwrite. Each such descriptor refuses
// the mount with one line and nothing written; bitmaps that only touch the
// table (moved, with their bits, to either side of it) mount with no error.
TEST(Ext2Super, GroupBitmapsAndInodeTableMustNotOverlap)
{
    // The descriptor's three blocks, the table's length, and where the
    // group's block bitmap is in the volume (for a valid move).
    struct Layout {
        u32 bb, ib, it, itb;
        unsigned char* bitmap;  // the block bitmap's bytes
        u32 base;               // the group's first block
    };
    struct Case {
        const char* image;
        u32 group;
        void (*edit)(Layout&);
        const char* message;  // null: mounts
    } const cases[] = {
        {"groups4-1k.img", 2, [](Layout& l) { l.ib = l.bb; },
         "EXT2-fs: bad geometry: the inode bitmap of group 2 is its block bitmap (block 1025)\n"},
        {"groups4-1k.img", 1, [](Layout& l) { l.bb = l.ib; },
         "EXT2-fs: bad geometry: the inode bitmap of group 1 is its block bitmap (block 516)\n"},
        {"groups4-1k.img", 2, [](Layout& l) { l.ib = l.it; },
         "EXT2-fs: bad geometry: the inode bitmap of group 2 (block 1027) lies in its inode table "
         "(blocks 1027-1034)\n"},
        {"groups4-1k.img", 2, [](Layout& l) { l.ib = l.it + l.itb - 1; },
         "EXT2-fs: bad geometry: the inode bitmap of group 2 (block 1034) lies in its inode table "
         "(blocks 1027-1034)\n"},
        {"groups4-1k.img", 3, [](Layout& l) { l.bb = l.it + 3; },
         "EXT2-fs: bad geometry: the block bitmap of group 3 (block 1544) lies in its inode table "
         "(blocks 1541-1548)\n"},
        // The table moved back over both bitmaps, or forward from the
        // inode bitmap.
        {"groups4-1k.img", 2, [](Layout& l) { l.it = l.bb; },
         "EXT2-fs: bad geometry: the block bitmap of group 2 (block 1025) lies in its inode table "
         "(blocks 1025-1032)\n"},
        {"groups4-1k.img", 0, [](Layout& l) { l.it = l.ib; },
         "EXT2-fs: bad geometry: the inode bitmap of group 0 (block 4) lies in its inode table (blocks 4-11)\n"},
        // 4 KB blocks, one group: the table starts at block 4.
        {"good-4k.img", 0, [](Layout& l) { l.ib = l.bb; },
         "EXT2-fs: bad geometry: the inode bitmap of group 0 is its block bitmap (block 2)\n"},
        {"good-4k.img", 0, [](Layout& l) { l.bb = l.it + l.itb - 1; },
         "EXT2-fs: bad geometry: the block bitmap of group 0 (block 11) lies in its inode table (blocks 4-11)\n"},
        // On the copies: groups 0, 1 and 3 of 512 blocks hold one, with
        // one descriptor block; with 4 KB blocks block 0 holds the super
        // block.
        {"groups4-1k.img", 0, [](Layout& l) { l.bb = 1; },
         "EXT2-fs: bad geometry: the block bitmap of group 0 (block 1) lies on the super block and group "
         "descriptors in blocks 1-2\n"},
        {"groups4-1k.img", 0, [](Layout& l) { l.ib = 2; },
         "EXT2-fs: bad geometry: the inode bitmap of group 0 (block 2) lies on the super block and group "
         "descriptors in blocks 1-2\n"},
        {"groups4-1k.img", 1, [](Layout& l) { l.it = l.base + 1; },
         "EXT2-fs: bad geometry: the inode table of group 1 (blocks 514-521) lies on the super block and group "
         "descriptors in blocks 513-514\n"},
        {"groups4-1k.img", 3, [](Layout& l) { l.bb = l.base; },
         "EXT2-fs: bad geometry: the block bitmap of group 3 (block 1537) lies on the super block and group "
         "descriptors in blocks 1537-1538\n"},
        {"good-4k.img", 0, [](Layout& l) { l.bb = 0; },
         "EXT2-fs: bad geometry: the block bitmap of group 0 (block 0) lies on the super block and group "
         "descriptors in blocks 0-1\n"},
        {"good-4k.img", 0, [](Layout& l) { l.ib = 1; },
         "EXT2-fs: bad geometry: the inode bitmap of group 0 (block 1) lies on the super block and group "
         "descriptors in blocks 0-1\n"},
        // Valid: the two bitmaps swapped with their bits, the block bitmap
        // now right before the table.
        {"groups4-1k.img", 2,
         [](Layout& l) {
             ASSERT_EQ(l.ib, l.bb + 1) << "the fixture changed";
             std::swap_ranges(l.bitmap, l.bitmap + 1024, l.bitmap + 1024);
             std::swap(l.bb, l.ib);
         },
         nullptr},
        // Valid: the inode bitmap moved, with its bits, to the block right
        // after the table, which the block bitmap now calls in use in place
        // of the old one.
        {"groups4-1k.img", 2,
         [](Layout& l) {
             const u32 to = l.it + l.itb;
             ASSERT_EQ(l.ib, l.bb + 1) << "the fixture changed";
             memcpy(l.bitmap + size_t(to - l.bb) * 1024, l.bitmap + 1024, 1024);
             auto byte = [&](u32 block) -> unsigned char& { return l.bitmap[(block - l.base) / 8]; };
             auto mask = [&](u32 block) { return u8(1 << ((block - l.base) % 8)); };
             ASSERT_FALSE(byte(to) & mask(to)) << "the fixture changed";
             byte(to) |= mask(to);
             byte(l.ib) &= u8(~mask(l.ib));
             l.ib = to;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image) + " group " + std::to_string(c.group));
        ASSERT_TRUE(fake::load_volume(fixture(c.image).c_str()));
        std::vector<unsigned char>& bytes = fake::the_volume().bytes;
        u32 log_bs, bpg, ipg, first_data;
        memcpy(&first_data, &bytes[1024 + 20], 4);
        memcpy(&log_bs, &bytes[1024 + 24], 4);
        memcpy(&bpg, &bytes[1024 + 32], 4);
        memcpy(&ipg, &bytes[1024 + 40], 4);
        const u32 bs = 1024u << log_bs;
        unsigned char* desc = &bytes[(first_data + 1) * bs + 32 * c.group];
        Layout l;
        memcpy(&l.bb, desc, 4);
        memcpy(&l.ib, desc + 4, 4);
        memcpy(&l.it, desc + 8, 4);
        l.itb = ipg * 128 / bs;
        l.bitmap = &bytes[size_t(l.bb) * bs];
        l.base = first_data + c.group * bpg;
        c.edit(l);
        memcpy(desc, &l.bb, 4);
        memcpy(desc + 4, &l.ib, 4);
        memcpy(desc + 8, &l.it, 4);
        const std::vector<unsigned char> before = bytes;
        fake::messages.clear();
        super_block* sb = fake::mount(nullptr);
        if (c.message) {
            EXPECT_EQ(sb, nullptr);
            EXPECT_EQ(fake::messages, c.message);
            EXPECT_TRUE(bytes == before) << "the refused volume was written";
            if (sb)
                fake::unmount(sb);
            else
                EXPECT_EQ(fake::buffers_in_use(), 0);
        } else {
            ASSERT_NE(sb, nullptr) << fake::messages;
            EXPECT_EQ(fake::messages.find("EXT2-fs error"), std::string::npos) << fake::messages;
            fake::unmount(sb);
        }
        fake::reset_caches();
    }
}

// The root must be a directory in use: a root that is a regular file, one
// deleted (no links, a deletion time) or one with no mode refuses the mount
// with one line, and the volume is left as it was: not counted as mounted,
// no times, no error state.
TEST(Ext2Super, RootThatIsNoDirectoryInUseIsRefusedUnwritten)
{
    struct Case {
        void (*edit)(ext2_disk_inode&);
        const char* message;
    } const cases[] = {
        {[](ext2_disk_inode& r) { r.i_mode = 0100644; },
         "EXT2-fs: the root inode is not a directory (mode 0100644)\n"},
        {[](ext2_disk_inode& r) {
             r.i_links_count = 0;
             r.i_dtime = 1500000000;
         },
         "EXT2-fs: the root inode is not in use (deleted)\n"},
        {[](ext2_disk_inode& r) { r.i_mode = 0; }, "EXT2-fs: the root inode is not in use (no mode)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(fake::load_volume(fixture("good-1k.img").c_str()));
        std::vector<unsigned char>& bytes = fake::the_volume().bytes;
        u32 table;
        memcpy(&table, &bytes[2 * 1024 + 8], 4);
        auto* root = reinterpret_cast<ext2_disk_inode*>(&bytes[table * 1024 + (EXT2_ROOT_INO - 1) * 128]);
        ASSERT_TRUE(S_ISDIR(root->i_mode)) << "the fixture changed";
        c.edit(*root);
        const std::vector<unsigned char> before = bytes;
        fake::messages.clear();
        super_block* sb = fake::mount(nullptr);
        EXPECT_EQ(sb, nullptr);
        EXPECT_EQ(fake::messages, c.message);
        EXPECT_TRUE(bytes == before) << "the refused volume was written";
        if (sb)
            fake::unmount(sb);
        else
            EXPECT_EQ(fake::buffers_in_use(), 0);
        fake::reset_caches();
    }
}

}  // namespace
