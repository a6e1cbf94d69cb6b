// The guest side of the ATAPI CD-ROM drive test, run as the first program:
// the CD-ROM ioctls on hdc print what they answer for the host to compare
// with the volume it wrote, and the tray and door steps are announced with
// "cd-check: phase NAME" lines; the host looks at QEMU's drive state while
// the program waits for its line on the console, and changes the medium
// after the eject. Ends with "N passed, N failed".
#include "syscall.h"
#include "test.h"
#include "vemox.h"
#include <uapi/cdrom.h>
#include <uapi/stat.h>

namespace {

constexpr int O_RDONLY = 0, O_NONBLOCK = 0x800;
constexpr unsigned CDROM_DRIVE_STATUS_ = 0x5326, CDROM_MEDIA_CHANGED_ = 0x5325, CDSL_CURRENT = 0x7fffffff;

void pause_ms(long ms)
{
    timespec t = {ms / 1000, ms % 1000 * 1000000};
    nanosleep(&t, nullptr);
}

// Announces a step and waits for the host's line on the console: the host
// looks at the drive meanwhile.
void phase(const char* name)
{
    printf("cd-check: phase %s\n", name);
    char line[64];
    read(0, line, sizeof(line));
}

int fd = -1;

constexpr unsigned HDIO_SET_DMA = 0x0326, BLKFLSBUF = 0x1261;
constexpr long VOLUME_BYTES_MAX = 1 << 20;
unsigned char pio_copy[VOLUME_BYTES_MAX], dma_copy[VOLUME_BYTES_MAX];

long read_all(int f, unsigned char* to)
{
    long total = 0;
    for (;;) {
        long n = read(f, to + total, 65536);
        if (n <= 0 || total + n >= VOLUME_BYTES_MAX)
            return n < 0 ? n : total + (n > 0 ? n : 0);
        total += n;
    }
}

// The whole volume read by PIO, then again by DMA after the cache is
// dropped: both reads give the same bytes.
TEST(dma_reads_equal_pio)
{
    int f = open("/dev/hdc", O_RDONLY);
    EXPECT_TRUE(f >= 0);
    long pio = read_all(f, pio_copy);
    EXPECT_TRUE(pio > 0);
    int dma_on = ioctl(f, HDIO_SET_DMA, 1);
    printf("cd-check: dma %s\n", dma_on == 0 ? "on" : "refused");
    EXPECT_EQ(ioctl(f, BLKFLSBUF, 0), 0);
    close(f);
    f = open("/dev/hdc", O_RDONLY);
    long dma = read_all(f, dma_copy);
    EXPECT_EQ(dma, pio);
    EXPECT_EQ(memcmp(pio_copy, dma_copy, (unsigned long)pio), 0);
    printf("cd-check: read %ld bytes twice\n", pio);
    EXPECT_EQ(ioctl(f, HDIO_SET_DMA, 0), 0);
    close(f);
}

TEST(toc_session_and_door)
{
    fd = open("/dev/hdc", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    cdrom_tochdr h = {};
    EXPECT_EQ(ioctl(fd, 0x5305, (unsigned long)&h), 0);
    printf("cd-check: toc %d %d\n", h.cdth_trk0, h.cdth_trk1);
    cdrom_tocentry e = {};
    e.cdte_track = 1;
    e.cdte_format = CDROM_LBA;
    EXPECT_EQ(ioctl(fd, CDROMREADTOCENTRY, (unsigned long)&e), 0);
    printf("cd-check: track1 lba %d ctrl %d\n", e.cdte_addr.lba, e.cdte_adr_ctrl >> 4);
    e.cdte_track = 0xaa;
    EXPECT_EQ(ioctl(fd, CDROMREADTOCENTRY, (unsigned long)&e), 0);
    printf("cd-check: leadout lba %d\n", e.cdte_addr.lba);
    e.cdte_format = CDROM_MSF;
    EXPECT_EQ(ioctl(fd, CDROMREADTOCENTRY, (unsigned long)&e), 0);
    printf("cd-check: leadout msf %02d:%02d:%02d\n", e.cdte_addr.msf.minute, e.cdte_addr.msf.second,
           e.cdte_addr.msf.frame);
    cdrom_multisession ms = {};
    ms.addr_format = CDROM_MSF;
    EXPECT_EQ(ioctl(fd, CDROMMULTISESSION, (unsigned long)&ms), 0);
    printf("cd-check: session %02d:%02d:%02d xa %d\n", ms.addr.msf.minute, ms.addr.msf.second, ms.addr.msf.frame,
           ms.xa_flag);
    ms.addr_format = 0;
    EXPECT_ERRNO(ioctl(fd, CDROMMULTISESSION, (unsigned long)&ms), EINVAL);
    EXPECT_EQ(ioctl(fd, CDROM_DRIVE_STATUS_, CDSL_CURRENT), 4);
    phase("locked");

    // Open twice: the eject is refused.
    int again = open("/dev/hdc", O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(again >= 0);
    EXPECT_ERRNO(ioctl(fd, CDROMEJECT, 0), EBUSY);
    close(again);
    EXPECT_EQ(ioctl(fd, CDROMEJECT, 0), 0);
    phase("ejected");
}

TEST(new_medium_is_seen_once)
{
    // The host puts a new medium in; wait (a minute at most) until the
    // drive has it.
    int status = 0;
    for (int k = 0; k < 600 && status != 4; k++) {
        status = ioctl(fd, CDROM_DRIVE_STATUS_, CDSL_CURRENT);
        if (status != 4)
            pause_ms(100);
    }
    EXPECT_EQ(status, 4);
    EXPECT_EQ(ioctl(fd, CDROM_MEDIA_CHANGED_, CDSL_CURRENT), 1);
    EXPECT_EQ(ioctl(fd, CDROM_MEDIA_CHANGED_, CDSL_CURRENT), 0);
    close(fd);
    // A data open locks the door again; the last close unlocks it.
    fd = open("/dev/hdc", O_RDONLY);
    EXPECT_TRUE(fd >= 0);
    phase("relocked");
    close(fd);
    phase("closed");
}

}  // namespace

int main(int, char**, char**)
{
    mkdir("/dev", 0755);
    mknod("/dev/hdc", S_IFBLK | 0600, 0x1600);
    run_tests();
    for (;;)
        pause();
}
