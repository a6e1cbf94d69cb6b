// The device-number registry and the names of device numbers.
#include <gtest/gtest.h>
#include <cstring>
#include "../fakes/kernel_fakes.h"
#include <vemox/fs.h>
#include <uapi/errno.h>

namespace {

file_operations ops_a{};
file_operations ops_b{};

TEST(Devices, RegistryAllocationAndErrors)
{
    EXPECT_EQ(register_chrdev(0, "first", &ops_a), 254);
    EXPECT_EQ(register_chrdev(0, "second", &ops_a), 253);
    EXPECT_EQ(register_chrdev(255, "bad", &ops_a), -EINVAL);
    EXPECT_EQ(register_chrdev(254, "other", &ops_b), -EBUSY);
    EXPECT_EQ(register_chrdev(254, "renamed", &ops_a), 0);
    EXPECT_EQ(unregister_chrdev(254, "first"), -EINVAL);
    EXPECT_EQ(unregister_chrdev(254, "renamed"), 0);
    EXPECT_EQ(unregister_chrdev(254, "renamed"), -EINVAL);
    EXPECT_EQ(unregister_chrdev(253, "second"), 0);
    EXPECT_EQ(unregister_chrdev(300, "x"), -EINVAL);

    EXPECT_EQ(register_blkdev(3, "hd", &ops_a), 0);
    EXPECT_EQ(get_blkfops(3), &ops_a);
    EXPECT_STREQ(bdevname(MKDEV(3, 1)), "hd(3,1)");
    EXPECT_EQ(unregister_blkdev(3, "hd"), 0);
    EXPECT_STREQ(bdevname(MKDEV(3, 1)), "unknown-block(3,1)");
    EXPECT_STREQ(cdevname(MKDEV(4, 2)), "unknown-char(4,2)");
}

TEST(Devices, Kdevname)
{
    EXPECT_STREQ(kdevname(MKDEV(3, 1)), "03:01");
    EXPECT_STREQ(kdevname(MKDEV(22, 64)), "16:40");
    EXPECT_STREQ(kdevname(0), "00:00");
}

TEST(Devices, OpeningUnknownMajorGivesNodev)
{
    inode i{};
    i.i_rdev = MKDEV(99, 0);
    file f{};
    EXPECT_EQ(chrdev_open(&i, &f), -ENODEV);
    EXPECT_EQ(blkdev_open(&i, &f), -ENODEV);
}

TEST(Devices, ListStopsAtOnePage)
{
    static char names[254][64];
    for (int m = 1; m < 255; m++) {
        snprintf(names[m - 1], sizeof(names[0]), "driver-with-a-long-name-%03d-xxxxxxxxxxxxxxxxxxxxxxx", m);
        ASSERT_EQ(register_chrdev(m, names[m - 1], &ops_a), 0);
        ASSERT_EQ(register_blkdev(m, names[m - 1], &ops_a), 0);
    }
    static char page[4096 + 64];
    memset(page, 0x55, sizeof(page));
    int len = get_device_list(page);
    EXPECT_LT(len, 4096);
    EXPECT_EQ(page[len], '\0');
    EXPECT_EQ(page[4096], 0x55);
    EXPECT_EQ(strncmp(page, "Character devices:\n  1 driver", 29), 0);
    for (int m = 1; m < 255; m++) {
        unregister_chrdev(m, names[m - 1]);
        unregister_blkdev(m, names[m - 1]);
    }
    len = get_device_list(page);
    EXPECT_STREQ(page, "Character devices:\n\nBlock devices:\n");
}

}  // namespace
