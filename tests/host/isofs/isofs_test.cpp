// Character-set tables, dates, name translation, name hashing and the
// Rock Ridge system-use walk, over records built here byte by byte,
// damaged ones included.
#include "isofs_fakes.h"
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <vemox/iso_fs.h>
#include <vemox/nls.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include "../../../fs/isofs/isofs.h"

namespace {

// --------------------------------------------------------------------------
// Character-set tables and UTF-8.

TEST(Utf8, DecodesOneSequence)
{
    struct {
        std::vector<unsigned char> bytes;
        int count;
        int result;
        u16 ch;
    } cases[] = {
        {{0xC3, 0xA9}, 2, 2, 0xE9},
        {{0xC0, 0x80}, 2, -1, 0},      // overlong
        {{0xE2, 0x82}, 2, -1, 0},      // cut short
        {{0xE2, 0x82, 0xAC}, 3, 3, 0x20AC},
        {{0x41}, 1, 1, 0x41},
        {{0xC3, 0x29}, 2, -1, 0},      // not a continuation byte
    };
    for (auto& c : cases) {
        u16 ch = 0;
        EXPECT_EQ(utf8_mbtowc(&ch, c.bytes.data(), c.count), c.result);
        if (c.result > 0) {
            EXPECT_EQ(ch, c.ch);
        }
    }
}

TEST(Utf8, DecodesAString)
{
    const u8 s[] = {0x41, 0xC3, 0xA9, 0x42, 0};
    u16 out[8] = {};
    EXPECT_EQ(utf8_mbstowcs(out, s, 4), 3);
    EXPECT_EQ(out[0], 0x41);
    EXPECT_EQ(out[1], 0xE9);
    EXPECT_EQ(out[2], 0x42);
}

TEST(Utf8, Encodes)
{
    u8 out[8] = {};
    EXPECT_EQ(utf8_wctomb(out, 0x20AC, 6), 3);
    EXPECT_EQ(out[0], 0xE2);
    EXPECT_EQ(out[1], 0x82);
    EXPECT_EQ(out[2], 0xAC);
    EXPECT_EQ(utf8_wctomb(out, 0x20AC, 2), -1);
    EXPECT_EQ(utf8_wctomb(nullptr, 0x20AC, 6), 0);
    const u16 s[] = {0x41, 0x20AC, 0xE9, 0};
    u8 buf[16] = {};
    EXPECT_EQ(utf8_wcstombs(buf, s, 16), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "A\xE2\x82\xAC\xC3\xA9");
    // A character that does not fit is skipped and costs one byte of room.
    EXPECT_EQ(utf8_wcstombs(buf, s, 3), 4);
    EXPECT_EQ(utf8_wcstombs(buf, s, 2), 1);
    const u16 s2[] = {0x20AC, 0xE9, 0};
    EXPECT_EQ(utf8_wcstombs(buf, s2, 3), 3);
    EXPECT_EQ(utf8_wcstombs(buf, s2, 2), 0);
    EXPECT_EQ(utf8_wcstombs(buf, s2, 4), 3);
}

int uses;
void use() { uses++; }
void unuse() { uses--; }
int no_uni2char(unsigned char, unsigned char, unsigned char*, int, int* n) { return *n = 0; }

TEST(Nls, Registry)
{
    nls_charset t = {"test-set", no_uni2char, nullptr, use, unuse, nullptr};
    EXPECT_EQ(register_nls(nullptr), -22);
    EXPECT_EQ(register_nls(&t), 0);
    EXPECT_EQ(register_nls(&t), -16);
    EXPECT_EQ(find_nls("test-set"), &t);
    EXPECT_EQ(find_nls("test-se"), nullptr);
    EXPECT_EQ(load_nls("test-set"), &t);
    EXPECT_EQ(uses, 1);
    unload_nls(&t);
    EXPECT_EQ(uses, 0);
    EXPECT_EQ(unregister_nls(&t), 0);
    EXPECT_EQ(unregister_nls(&t), -22);
    EXPECT_EQ(find_nls("test-set"), nullptr);
}

TEST(Nls, NamesTooLongAndMissingSets)
{
    fake::messages.clear();
    std::string name(36, 'x');
    EXPECT_EQ(load_nls(name.c_str()), nullptr);
    EXPECT_NE(fake::messages.find("Unable to load NLS charset " + name + ": name too long\n"), std::string::npos);
    fake::messages.clear();
    EXPECT_EQ(load_nls("cp437"), nullptr);
    EXPECT_EQ(fake::messages, "Unable to load NLS charset cp437\n");
}

TEST(Nls, BuiltInTable)
{
    nls_charset* t = load_nls_default();
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->charset, "default");
    unsigned char out[4] = {};
    int n = 0;
    t->uni2char(0x00, 0x41, out, 4, &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(out[0], 'A');
    t->uni2char(0x01, 0x41, out, 4, &n);
    EXPECT_EQ(out[0], '?');
    t->uni2char(0x00, 0xE9, out, 4, &n);
    EXPECT_EQ(out[0], 0xE9);
    out[0] = 0;
    t->uni2char(0x00, 0x41, out, 0, &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out[0], 0);
    unsigned char raw[] = {0xE9};
    int used = 0;
    unsigned char lo = 0, hi = 1;
    t->char2uni(raw, &used, &lo, &hi);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(lo, 0xE9);
    EXPECT_EQ(hi, 0);
}

// --------------------------------------------------------------------------
// Dates, names and hashes.

TEST(IsoDate, OffsetsYearsAndMonths)
{
    struct {
        unsigned char d[7];
        int hs;
        int want;
    } cases[] = {
        {{70, 1, 1, 0, 0, 0, 0}, 0, 0},
        {{70, 1, 1, 2, 0, 0, 8}, 0, 0},              // two hours east
        {{100, 3, 1, 0, 0, 0, 0}, 0, 951868800},     // 2000-03-01, after a leap day
        {{100, 3, 1, 0, 0, 0, 60}, 0, 951868800},    // an offset out of range is ignored
        {{100, 3, 1, 0, 0, 0, 0xF8}, 0, 951868800 + 7200},  // two hours west
        {{69, 12, 31, 0, 0, 0, 0}, 0, 0},            // before 1970
        {{130, 6, 1, 0, 0, 0, 0}, 0, 1906502400},    // 2030: the year byte is unsigned
        {{100, 3, 1, 0, 0, 0, 8}, 1, 951868800},     // High Sierra has no offset
    };
    for (auto& c : cases)
        EXPECT_EQ(iso_date(reinterpret_cast<const char*>(c.d), c.hs), c.want) << int(c.d[0]) << " " << int(c.d[6]);
}

TEST(Names, Translate)
{
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"README.TXT;1", "readme.txt"}, {"FOO.;1", "foo"}, {"A;B;1", "a.b"}, {"NAME;2", "name.2"},
        {"MiXeD", "mixed"},
    };
    for (auto& c : cases) {
        char out[64] = {};
        int n = isofs_name_translate(c.in, int(strlen(c.in)), out);
        EXPECT_EQ(std::string(out, size_t(n)), c.out);
    }
    char raw[] = {'A', 'B', 0, 'C'};
    char out[8];
    EXPECT_EQ(isofs_name_translate(raw, 4, out), 2);
}

hashed_name hn(const char* s) { return {reinterpret_cast<const unsigned char*>(s), unsigned(strlen(s)), 0}; }

TEST(Names, HashAndCompareTables)
{
    struct {
        int table;
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {3, "FOO.", "foo", true}, {3, "foo...", "FOO", true}, {2, "foo.", "foo", true}, {2, "FOO", "foo", false},
        {1, "FOO", "foo", true},  {1, "FOO.", "foo", false},  {0, "foo", "foo", true},  {0, "FOO", "foo", false},
        {0, "foo.", "foo", false},
    };
    for (auto& c : cases) {
        dentry_operations& ops = isofs_dentry_ops[c.table];
        hashed_name a = hn(c.a), b = hn(c.b);
        EXPECT_EQ(ops.d_compare(nullptr, &a, &b) == 0, c.equal) << c.table << " " << c.a << " " << c.b;
        ops.d_hash(nullptr, &a);
        ops.d_hash(nullptr, &b);
        if (c.equal) {
            EXPECT_EQ(a.hash, b.hash) << c.table << " " << c.a << " " << c.b;
        }
    }
    hashed_name x = hn("abc");
    isofs_hash(nullptr, &x);
    EXPECT_EQ(x.hash, full_name_hash(reinterpret_cast<const unsigned char*>("abc"), 3));
}

// --------------------------------------------------------------------------
// Records and system-use areas on a volume in memory.

std::vector<unsigned char> both32(u32 v)
{
    return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24), u8(v >> 24), u8(v >> 16), u8(v >> 8), u8(v)};
}

std::vector<unsigned char> entry(const char* sig, std::vector<unsigned char> data)
{
    std::vector<unsigned char> e = {u8(sig[0]), u8(sig[1]), u8(4 + data.size()), 1};
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<unsigned char> px(u32 mode) { return entry("PX", cat({both32(mode), both32(1), both32(10), both32(20)})); }

// A directory record with a name and system-use bytes; short_len < 0
// keeps the real length.
std::vector<unsigned char> record(const std::string& name, u32 extent, u32 size, int flags,
                                  const std::vector<unsigned char>& su, int length_byte = -1)
{
    std::vector<unsigned char> r(33, 0);
    r[1] = 0;
    auto e = both32(extent), s = both32(size);
    std::copy(e.begin(), e.end(), r.begin() + 2);
    std::copy(s.begin(), s.end(), r.begin() + 10);
    unsigned char date[7] = {120, 1, 1, 0, 0, 0, 0};
    std::copy(date, date + 7, r.begin() + 18);
    r[25] = u8(flags);
    r[28] = 1;
    r[31] = 1;
    r[32] = u8(name.size());
    r.insert(r.end(), name.begin(), name.end());
    if (!(name.size() & 1))
        r.push_back(0);
    r.insert(r.end(), su.begin(), su.end());
    if (r.size() & 1)
        r.push_back(0);
    r[0] = u8(length_byte >= 0 ? length_byte : int(r.size()));
    return r;
}

super_operations test_sops = {isofs_read_inode, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr,          nullptr, nullptr, nullptr, nullptr};

struct Volume : ::testing::Test {
    super_block sb;
    void SetUp() override
    {
        fake::disk.assign(64 * 2048, 0);
        fake::messages.clear();
        memset(&sb, 0, sizeof(sb));
        sb.s_dev = 0x340;
        sb.s_blocksize = 2048;
        sb.s_blocksize_bits = 11;
        sb.s_op = &test_sops;
        isofs_sb_part* sbi = ISOFS_SB(&sb);
        sbi->s_log_zone_size = 11;
        sbi->s_rock = 2;
        sbi->s_mapping = 'n';
        sbi->s_mode = 0555;
        sbi->s_cruft = 'n';
        sbi->s_unhide = 'n';
    }
    void TearDown() override { fake::forget_inodes(); }
    // Puts bytes at block b, offset off; returns the byte address.
    unsigned long put(unsigned b, unsigned off, const std::vector<unsigned char>& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), fake::disk.begin() + b * 2048 + off);
        return b * 2048 + off;
    }
    std::string link_text(unsigned long ino)
    {
        inode* i = iget(&sb, ino);
        char* text = get_rock_ridge_symlink(i);
        std::string s = text ? text : "(null)";
        kfree(text);
        iput(i);
        return s;
    }
};

std::vector<unsigned char> sl(int flags, std::vector<std::pair<int, std::string>> comps)
{
    std::vector<unsigned char> d = {u8(flags)};
    for (auto& [f, t] : comps) {
        d.push_back(u8(f));
        d.push_back(u8(t.size()));
        d.insert(d.end(), t.begin(), t.end());
    }
    return entry("SL", d);
}

TEST_F(Volume, SymlinkAssembly)
{
    unsigned long ino = put(20, 0, record("L", 0, 0, 0, cat({px(0120777), sl(0, {{8, ""}, {0, "usr"}, {0, "lib"}})})));
    inode* i = iget(&sb, ino);
    EXPECT_TRUE(S_ISLNK(i->i_mode));
    EXPECT_EQ(i->i_size, 8);
    iput(i);
    EXPECT_EQ(link_text(ino), "/usr/lib");
    // Text continued over two SL entries, ".", ".." and a continued component.
    ino = put(21, 0, record("M", 0, 0, 0, cat({px(0120777), sl(1, {{4, ""}, {1, "na"}}), sl(0, {{0, "me"}, {2, ""}})})));
    EXPECT_EQ(link_text(ino), "../name/.");
}

// A component flag outside ".", ".." and "/" (16, the volume root) adds
// nothing; measuring the link reports it plainly, reading the text names
// the flag.
TEST_F(Volume, UnknownComponentFlagsAreReported)
{
    unsigned long ino = put(20, 0, record("L", 0, 0, 0, cat({px(0120777), sl(0, {{16, ""}, {0, "usr"}})})));
    fake::messages.clear();
    inode* i = iget(&sb, ino);
    EXPECT_EQ(i->i_size, 4);
    iput(i);
    EXPECT_EQ(fake::messages, "Symlink component flag not implemented\n");
    fake::messages.clear();
    EXPECT_EQ(link_text(ino), "/usr");
    EXPECT_NE(fake::messages.find("Symlink component flag not implemented (16)\n"), std::string::npos)
        << fake::messages;
}

TEST_F(Volume, SymlinkTextIsCutAtItsBuffer)
{
    // A size from another walk: a relocation after the text makes the
    // link's size that of a one-byte record.
    put(30, 0, record("Z", 0, 1, 0, {}));
    std::string longtext(100, 'z');
    unsigned long ino = put(20, 0, record("L", 0, 0, 0,
                                          cat({px(0120777), sl(0, {{8, ""}, {0, longtext}}), entry("CL", both32(30)),
                                               px(0120777)})));
    inode* i = iget(&sb, ino);
    EXPECT_EQ(i->i_size, 1);
    iput(i);
    EXPECT_EQ(link_text(ino), "/");
}

TEST_F(Volume, DeviceNumbersAndNames)
{
    struct {
        u32 high, low;
        kdev_t want;
    } cases[] = {{0, 0x0301, 0x0301}, {3, 1, 0x0301}, {0, 5, 5}};
    unsigned b = 20;
    for (auto& c : cases) {
        unsigned long ino = put(b++, 0, record("D", 0, 0, 0, cat({px(020644), entry("PN", cat({both32(c.high), both32(c.low)}))})));
        inode* i = iget(&sb, ino);
        EXPECT_EQ(i->i_rdev, c.want) << c.high << " " << c.low;
        iput(i);
    }
    // Names continued over NM entries; one that would reach 254 bytes is
    // left out, and later entries with it.
    auto rec = record("N", 0, 0, 0, cat({entry("NM", {1, 'l', 'o', 'n', 'g'}), entry("NM", {0, 'n', 'a', 'm', 'e'})}));
    char name[300];
    inode dir;
    memset(&dir, 0, sizeof(dir));
    dir.i_sb = &sb;
    EXPECT_EQ(get_rock_ridge_filename(reinterpret_cast<iso_directory_record*>(rec.data()), name, &dir), 8);
    EXPECT_EQ(std::string(name), "longname");
    std::vector<unsigned char> big(1, 1);
    big.insert(big.end(), 150, 'a');
    std::vector<unsigned char> more(1, 1);
    more.insert(more.end(), 120, 'b');
    std::vector<unsigned char> last = {0, 'c'};
    auto area = cat({entry("NM", more), entry("NM", last)});
    put(40, 0, area);
    auto rec2 = record("N", 0, 0, 0, cat({entry("NM", big), entry("CE", cat({both32(40), both32(0), both32(u32(area.size()))}))}));
    EXPECT_EQ(get_rock_ridge_filename(reinterpret_cast<iso_directory_record*>(rec2.data()), name, &dir), 150);
    EXPECT_EQ(std::string(name), std::string(150, 'a'));
    auto rec3 = record("N", 0, 0, 0, entry("RE", {}));
    EXPECT_EQ(get_rock_ridge_filename(reinterpret_cast<iso_directory_record*>(rec3.data()), name, &dir), -1);
}

TEST_F(Volume, DamagedAreasEndTheWalk)
{
    auto ce = [](u32 block, u32 off, u32 len) { return entry("CE", cat({both32(block), both32(off), both32(len)})); };
    // A continuation naming itself: the walk ends.
    put(40, 0, cat({entry("PN", cat({both32(0), both32(7)})), ce(40, 0, 48)}));
    unsigned long a = put(20, 0, record("A", 0, 0, 0, cat({px(020644), ce(40, 0, 48)})));
    fake::reads = 0;
    inode* i = iget(&sb, a);
    EXPECT_EQ(i->i_rdev, 7);
    EXPECT_LT(fake::reads, 100);
    iput(i);
    // A continuation that does not lie inside its block is ignored.
    unsigned long b = put(21, 0, record("B", 0, 0, 0, cat({px(0100644), ce(40, 2040, 100)})));
    i = iget(&sb, b);
    EXPECT_EQ(i->i_mode, 0100644);
    iput(i);
    // An entry longer than its area, and entries too short for their data.
    unsigned long c = put(22, 0, record("C", 0, 5, 0, cat({px(0100600), entry("TF", {0xff}), entry("PX", {0, 0}),
                                                          std::vector<unsigned char>{'N', 'M', 200, 1, 0, 'x'}})));
    i = iget(&sb, c);
    EXPECT_EQ(i->i_mode, 0100600);
    EXPECT_EQ(i->i_size, 5);
    iput(i);
    // A component longer than its SL entry gives no text.
    unsigned long d = put(23, 0, record("D", 0, 0, 0, cat({px(0120777), entry("SL", {0, 0, 200, 'a', 'b'})})));
    EXPECT_EQ(link_text(d), "");
    // A relocation naming its own record is followed once only.
    unsigned long e = put(24, 0, record("E", 0, 0, 2, cat({px(040755), entry("CL", both32(24))})));
    i = iget(&sb, e);
    EXPECT_TRUE(S_ISDIR(i->i_mode));
    iput(i);
}

TEST_F(Volume, RecordsAcrossBlocksAndPast4GB)
{
    // With 512-byte blocks a record may cross a block end: it is joined.
    sb.s_blocksize = 512;
    sb.s_blocksize_bits = 9;
    auto rec = record("CROSS.TXT;1", 7, 1234, 0, {});
    unsigned long at = put(0, 512 * 20 - 10, rec);
    inode* i = iget(&sb, at);
    EXPECT_EQ(i->i_size, 1234);
    EXPECT_EQ(ISOFS_I(i)->i_first_extent, 7u);
    iput(i);
    unsigned char buf[256];
    EXPECT_EQ(isofs_copy_record(&sb, 0x100000000ull, buf), -27);
    // A name running past its record.
    auto bad = record("NAME", 0, 0, 0, {}, 36);
    at = put(2, 0, bad);
    EXPECT_EQ(isofs_copy_record(&sb, at, buf), -22);
    i = iget(&sb, at);
    EXPECT_EQ(i->i_mode, S_IFREG);
    EXPECT_EQ(i->i_op, nullptr);
    iput(i);
}

TEST_F(Volume, Sections)
{
    // Three extents: block 0 maps into the first, later blocks into the
    // second and third; 120 sections stop at 100.
    std::vector<unsigned char> dirdata;
    auto r1 = record("F;1", 30, 4096, 0x80, {}), r2 = record("F;1", 40, 2048, 0x80, {}), r3 = record("F;1", 50, 100, 0, {});
    unsigned long at = put(20, 0, cat({r1, r2, r3}));
    inode* i = iget(&sb, at);
    EXPECT_EQ(i->i_size, 4096 + 2048 + 100);
    EXPECT_EQ(isofs_bmap(i, 0), 30);
    EXPECT_EQ(isofs_bmap(i, 1), 31);
    EXPECT_EQ(isofs_bmap(i, 2), 40);
    EXPECT_EQ(isofs_bmap(i, 3), 50);
    EXPECT_EQ(isofs_bmap(i, 4), 0);
    iput(i);
    std::vector<unsigned char> chain;
    for (int k = 0; k < 120; k++)
        chain = cat({chain, record("G;1", 60, 2048, 0x80, {})});
    // Records never cross a 2048-byte sector: fill sectors from block 2.
    unsigned off = 0, b = 2;
    unsigned long first = 0;
    for (size_t k = 0; k < 120; k++) {
        auto r = record("G;1", 60, 2048, k + 1 < 120 ? 0x80 : 0, {});
        if (off + r.size() > 2048) {
            b++;
            off = 0;
        }
        unsigned long a = put(b, off, r);
        if (!k)
            first = a;
        off += unsigned(r.size());
    }
    fake::messages.clear();
    i = iget(&sb, first);
    EXPECT_EQ(i->i_size, 100 * 2048);
    EXPECT_NE(fake::messages.find("More than 100 file sections"), std::string::npos);
    iput(i);
}

TEST_F(Volume, JolietNames)
{
    auto jrec = [](std::u16string name) {
        std::string raw;
        for (char16_t c : name) {
            raw.push_back(char(c >> 8));
            raw.push_back(char(c & 0xff));
        }
        return record(raw, 0, 0, 0, {});
    };
    ISOFS_SB(&sb)->s_nls_iocharset = load_nls_default();
    inode dir;
    memset(&dir, 0, sizeof(dir));
    dir.i_sb = &sb;
    unsigned char out[4096];
    struct {
        std::u16string name;
        bool utf8;
        std::string want;
    } cases[] = {
        {u"ABC.;1", false, "ABC"},
        {u"a\u0141b", false, "a?b"},
        {u"caf\u00e9", false, "caf\xe9"},
        {u"caf\u00e9\u20ac;1", true, "caf\xc3\xa9\xe2\x82\xac"},
        {u"x...", true, "x"},
    };
    for (auto& c : cases) {
        ISOFS_SB(&sb)->s_utf8 = c.utf8;
        auto r = jrec(c.name);
        int n = get_joliet_filename(reinterpret_cast<iso_directory_record*>(r.data()), &dir, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), c.want);
    }
    // 110 characters of three bytes each: cut at a character's start.
    ISOFS_SB(&sb)->s_utf8 = 1;
    auto r = jrec(std::u16string(110, u'\u20ac'));
    int n = get_joliet_filename(reinterpret_cast<iso_directory_record*>(r.data()), &dir, out);
    EXPECT_EQ(n, 255);
    EXPECT_EQ(out[252], 0xE2);
}

}  // namespace

namespace {

TEST(Names, AcornAreas)
{
    // A 32-byte area beginning "ARCHIMEDES": '_' becomes '!' with bit 0
    // of byte 19, and a file type from bytes 11-13 is appended.
    auto acorn = [](const std::string& name, int flags, unsigned char b11, unsigned char b12, unsigned char b13,
                    unsigned char b19, int area_len) {
        std::vector<unsigned char> r(33, 0);
        r[25] = u8(flags);
        r[32] = u8(name.size());
        r.insert(r.end(), name.begin(), name.end());
        if (!(name.size() & 1))
            r.push_back(0);
        std::vector<unsigned char> area(size_t(area_len), 0);
        memcpy(area.data(), "ARCHIMEDES", 10);
        area[11] = b11;
        area[12] = b12;
        area[13] = b13;
        area[19] = b19;
        r.insert(r.end(), area.begin(), area.end());
        r[0] = u8(r.size());
        char out[64] = {};
        int n = get_acorn_filename(reinterpret_cast<iso_directory_record*>(r.data()), out);
        return std::string(out, size_t(n));
    };
    EXPECT_EQ(acorn("_RUN;1", 0, 0x23, 0xFF, 0xFF, 1, 32), "!run,f23");
    EXPECT_EQ(acorn("_RUN;1", 0, 0x23, 0xFF, 0xFF, 0, 32), "_run,f23");
    EXPECT_EQ(acorn("_DIR", 2, 0x23, 0xFF, 0xFF, 1, 32), "!dir");
    EXPECT_EQ(acorn("_RUN;1", 0, 0x23, 0xE0, 0xFF, 1, 32), "!run");
    EXPECT_EQ(acorn("_RUN;1", 0, 0x23, 0xFF, 0xFF, 1, 34), "_run");  // not exactly 32 bytes
}

}  // namespace
