// The loop device's arithmetic and transfer types: where a request starts
// in the backing object (block sizes below, at and above the sector size,
// data offsets that are not block multiples), the XOR transfer's key
// positions, the checks on a status record, and the table of transfer
// types that modules fill.
#include <gtest/gtest.h>
#include <cstring>
#include <vemox/loop.h>
#include <uapi/errno.h>

extern "C" loop_device loop_dev[MAX_LOOP];
loop_device loop_dev[MAX_LOOP];

namespace {

TEST(LoopPosition, FirstBlockAndOffsetOfASector)
{
    struct {
        unsigned long sector;
        int blksize, lo_offset, block, offset;
    } cases[] = {
        {0, 1024, 0, 0, 0},
        {5, 1024, 0, 2, 512},
        {7, 4096, 0, 0, 3584},
        {8, 4096, 0, 1, 0},
        {3, 256, 0, 6, 0},          // blocks below a sector: two per sector
        {3, 512, 0, 3, 0},
        {0, 1024, 1536, 1, 512},    // an offset that is no block multiple
        {1, 1024, 1536, 2, 0},      // reaching the block size moves on a block
        {1, 1024, 1024 + 700, 2, 188},
        {2, 4096, 4096 * 3 + 100, 3, 1124},
        {7, 4096, 4095, 1, 3583},
    };
    for (auto& c : cases) {
        loop_position p = loop_start_position(c.sector, c.blksize, c.lo_offset);
        EXPECT_EQ(p.block, c.block) << "sector " << c.sector << " blksize " << c.blksize << " offset " << c.lo_offset;
        EXPECT_EQ(p.offset, c.offset) << "sector " << c.sector << " blksize " << c.blksize << " offset " << c.lo_offset;
        EXPECT_LT(p.offset, c.blksize);
    }
}

TEST(LoopSize, FileSizeLessTheOffsetNeverNegative)
{
    EXPECT_EQ(loop_file_size(2048 * 1024, 0), 2048);
    EXPECT_EQ(loop_file_size(2048 * 1024, 1536), 2046);
    EXPECT_EQ(loop_file_size(1023, 0), 0);
    // An offset past the end gives an empty device, not a huge one.
    EXPECT_EQ(loop_file_size(4096, 1 << 20), 0);
}

loop_device device_with_key(const char* key, int size)
{
    loop_device lo;
    memset(&lo, 0, sizeof(lo));
    memcpy(lo.lo_encrypt_key, key, size_t(size));
    lo.lo_encrypt_key_size = size;
    return lo;
}

TEST(LoopTransfer, XorUsesKeyByteOfThePositionInThePieceModulo512)
{
    loop_device lo = device_with_key("\x01\x02\x04\x08\x10\x20\x40", 7);
    loop_transfer* x = xfer_funcs[LO_CRYPT_XOR];
    ASSERT_NE(x, nullptr);
    std::vector<char> raw(1500), plain(1500, 0);
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = char(i * 13);
    ASSERT_EQ(x->transfer(&lo, 0, raw.data(), plain.data(), 1500, 9), 0);
    for (int i = 0; i < 1500; i++)
        ASSERT_EQ(plain[size_t(i)], char(raw[size_t(i)] ^ lo.lo_encrypt_key[(i & 511) % 7])) << i;
    // Writing codes it back.
    std::vector<char> again(1500);
    ASSERT_EQ(x->transfer(&lo, 1, again.data(), plain.data(), 1500, 9), 0);
    EXPECT_EQ(again, raw);
    // Key size 4: byte i of each piece takes key byte (i AND 511) mod 4.
    loop_device four = device_with_key("\xA0\xB0\xC0\xD0", 4);
    char zero[600] = {}, out[600];
    ASSERT_EQ(x->transfer(&four, 0, zero, out, 600, 0), 0);
    EXPECT_EQ(out[0], char(0xA0));
    EXPECT_EQ(out[3], char(0xD0));
    EXPECT_EQ(out[513], char(0xB0));
}

TEST(LoopTransfer, PlainCopyGoesBothWays)
{
    loop_device lo = device_with_key("", 0);
    loop_transfer* none = xfer_funcs[LO_CRYPT_NONE];
    char raw[8] = "backing", req[8] = {};
    ASSERT_EQ(none->transfer(&lo, 0, raw, req, 8, 0), 0);
    EXPECT_STREQ(req, "backing");
    strcpy(req, "request");
    ASSERT_EQ(none->transfer(&lo, 1, raw, req, 8, 0), 0);
    EXPECT_STREQ(raw, "request");
}

loop_status status(int type, int key_size, int offset)
{
    loop_status s;
    memset(&s, 0, sizeof(s));
    s.lo_encrypt_type = type;
    s.lo_encrypt_key_size = key_size;
    s.lo_offset = offset;
    return s;
}

TEST(LoopStatus, RecordsWithOutOfRangeFieldsAreRefused)
{
    struct {
        int type, key_size, offset, err;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 32, 4096, 0},
        {0, 33, 0, -EINVAL},
        {0, -1, 0, -EINVAL},          // would pass a signed "above 32" test
        {-1, 0, 0, -EINVAL},          // would index in front of the table
        {20, 0, 0, -EINVAL},
        {19, 0, 0, -EINVAL},          // nothing registered there
        {0, 0, -1, -EINVAL},          // in front of the backing object
        {0, 0, int(0x80000000u), -EINVAL},
    };
    for (auto& c : cases) {
        loop_status s = status(c.type, c.key_size, c.offset);
        EXPECT_EQ(loop_status_check(&s), c.err) << c.type << " " << c.key_size << " " << c.offset;
    }
}

TEST(LoopStatus, XorNeedsAKeyAndFailedInitLeavesTypeZero)
{
    loop_device lo = device_with_key("", 0);
    loop_status s = status(LO_CRYPT_XOR, 0, 0);
    EXPECT_EQ(loop_init_xfer(&lo, LO_CRYPT_XOR, &s), -EINVAL);
    EXPECT_EQ(lo.lo_encrypt_type, 0);
    s.lo_encrypt_key_size = 3;
    EXPECT_EQ(loop_init_xfer(&lo, LO_CRYPT_XOR, &s), 0);
    EXPECT_EQ(lo.lo_encrypt_type, LO_CRYPT_XOR);
    EXPECT_EQ(loop_release_xfer(&lo), 0);
    EXPECT_EQ(lo.lo_encrypt_type, 0);
}

int holds, drops, releases;
void hold(loop_device*) { holds++; }
void drop(loop_device*) { drops++; }
int release(loop_device*) { releases++; return 0; }
int copy(loop_device*, int, char*, char*, int, int) { return 0; }

TEST(LoopTransferTable, ModulesRegisterTypesUpTo19AndUnregisteringResetsDevices)
{
    loop_transfer t20 = {20, copy, nullptr, release, nullptr, hold, drop};
    EXPECT_EQ(loop_register_transfer(&t20), -EINVAL);
    loop_transfer neg = {-1, copy, nullptr, release, nullptr, hold, drop};
    EXPECT_EQ(loop_register_transfer(&neg), -EINVAL);
    loop_transfer taken = {1, copy, nullptr, release, nullptr, hold, drop};
    EXPECT_EQ(loop_register_transfer(&taken), -EINVAL);

    loop_transfer t19 = {19, copy, nullptr, release, nullptr, hold, drop};
    ASSERT_EQ(loop_register_transfer(&t19), 0);
    EXPECT_EQ(xfer_funcs[19], &t19);
    loop_status s = status(19, 0, 0);
    EXPECT_EQ(loop_status_check(&s), 0);
    holds = drops = releases = 0;
    loop_device& lo = loop_dev[3];
    memset(&lo, 0, sizeof(lo));
    ASSERT_EQ(loop_init_xfer(&lo, 19, &s), 0);
    EXPECT_EQ(holds, 1);
    lo.transfer = copy;

    EXPECT_EQ(loop_unregister_transfer(20), -EINVAL);
    EXPECT_EQ(loop_unregister_transfer(19), 0);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(lo.lo_encrypt_type, 0);
    EXPECT_EQ(lo.transfer, nullptr);
    EXPECT_EQ(xfer_funcs[19], nullptr);
    EXPECT_EQ(loop_status_check(&s), -EINVAL);
}

}  // namespace
