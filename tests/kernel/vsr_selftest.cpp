// Self-tests of the SCSI CD-ROM driver on the emulator's paravirtual SCSI
// controller, its disc an ISO 9660 volume the guest test made on the host.
// They run only when the command line gives the volume's size in 2048-byte
// sectors ("selftest_vsr=N") and the 32-bit FNV-1a checksum of all of it
// ("selftest_vsr_sum=HEX"); otherwise they pass without checking anything.
//
// The drive's door and tray are watched from the outside: each step below
// holds its state 2 s, and the guest test compares what the emulator showed
// with the steps.
#include "selftest.h"
#include "../../drivers/scsi/sr.h"
#include <vemox/capability.h>
#include <vemox/cdrom.h>
#include <uapi/errno.h>
#include <vemox/fs.h>
#include <vemox/init.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <asm/kernel_syscalls.h>
#include <asm/uaccess.h>

namespace {

long option(const char* key, int base = 10)
{
    const char* p = strstr(saved_command_line, key);
    return p ? long(simple_strtoul(p + strlen(key), nullptr, base)) : -1;
}

// Sleeps with the mid layer's own sleep, which expects io_request_lock.
void hold(int ticks)
{
    spin_lock_irq(&io_request_lock);
    scsi_sleep(ticks);
    spin_unlock_irq(&io_request_lock);
}

u32 fnv1a(u32 h, const u8* p, int n)
{
    for (int i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x01000193u;
    return h;
}

// One opener of the drive: its own inode and file, as a process has.
struct Opener {
    inode* node = nullptr;
    file filp = {};
    bool open = false;

    int start(kdev_t dev)
    {
        node = get_empty_inode();
        if (!node)
            return -ENOMEM;
        node->i_rdev = dev;
        filp.f_mode = 1;
        int err = blkdev_open(node, &filp);
        open = err == 0;
        return err;
    }
    void finish()
    {
        if (open)
            filp.f_op->release(node, &filp);
        open = false;
        if (node)
            iput(node);
        node = nullptr;
    }
    // An ioctl on kernel memory, as a program's on its own.
    int ioctl(unsigned cmd, const void* arg)
    {
        unsigned long old_fs = get_fs();
        set_fs(KERNEL_DS_LIMIT);
        int r = cdrom_ioctl(node, &filp, cmd, reinterpret_cast<unsigned long>(arg));
        set_fs(old_fs);
        return r;
    }
};

cdrom_device* drive_named(const char* name)
{
    for (cdrom_device* p = topCdromPtr; p; p = p->next)
        if (!strcmp(p->name, name))
            return p;
    return nullptr;
}

// The whole disc through the buffer cache against the host's checksum, and
// the volume descriptor's own size.
int disc_reads_back(kdev_t dev, long sectors, u32 sum)
{
    int failures = 0;
    set_blocksize(dev, 2048);
    invalidate_buffers(dev);
    u32 h = 0x811c9dc5u;
    bool all = true;
    for (long s = 0; s < sectors && all; s++) {
        buffer_head* bh = bread(dev, int(s), 2048);
        all = bh != nullptr;
        if (!bh)
            break;
        h = fnv1a(h, reinterpret_cast<u8*>(bh->b_data), 2048);
        if (s == 16) {
            const u8* d = reinterpret_cast<u8*>(bh->b_data);
            failures += CHECK(d[0] == 1 && !memcmp(d + 1, "CD001", 5));
            failures += CHECK(u32(d[80] | d[81] << 8 | d[82] << 16 | d[83] << 24) == u32(sectors));
        }
        brelse(bh);
    }
    printk("vsr disc: %ld sectors read, checksum %08x (host %08x)\n", sectors, h, sum);
    failures += CHECK(all && h == sum);
    // Nothing past the end.
    failures += CHECK(bread(dev, int(sectors), 2048) == nullptr);
    return failures;
}

int toc_answers(Opener& o, long sectors)
{
    int failures = 0;
    cdrom_tochdr hdr = {};
    failures += CHECK(o.ioctl(CDROMREADTOCHDR, &hdr) == 0 && hdr.cdth_trk0 == 1 && hdr.cdth_trk1 == 1);
    cdrom_tocentry e = {};
    e.cdte_track = 1;
    e.cdte_format = CDROM_LBA;
    failures += CHECK(o.ioctl(CDROMREADTOCENTRY, &e) == 0 && e.cdte_format == CDROM_LBA &&
                      e.cdte_addr.lba == 0 && ((e.cdte_adr_ctrl >> 4) & CDROM_DATA_TRACK));
    // The lead-out starts where the data ends, in both address forms.
    e = {};
    e.cdte_track = CDROM_LEADOUT;
    e.cdte_format = CDROM_LBA;
    failures += CHECK(o.ioctl(CDROMREADTOCENTRY, &e) == 0 && e.cdte_addr.lba == sectors);
    e = {};
    e.cdte_track = CDROM_LEADOUT;
    e.cdte_format = CDROM_MSF;
    long frames = sectors + CD_MSF_OFFSET;
    failures += CHECK(o.ioctl(CDROMREADTOCENTRY, &e) == 0 && e.cdte_format == CDROM_MSF &&
                      e.cdte_addr.msf.minute == frames / (CD_SECS * CD_FRAMES) &&
                      e.cdte_addr.msf.second == frames / CD_FRAMES % CD_SECS &&
                      e.cdte_addr.msf.frame == frames % CD_FRAMES);
    // Bad track format.
    e.cdte_format = 7;
    failures += CHECK(o.ioctl(CDROMREADTOCENTRY, &e) == -EINVAL);
    // One session: the last starts at the first sector, 00:02:00.
    cdrom_multisession ms = {};
    ms.addr_format = CDROM_MSF;
    failures += CHECK(o.ioctl(CDROMMULTISESSION, &ms) == 0 && ms.addr_format == CDROM_MSF &&
                      ms.addr.msf.minute == 0 && ms.addr.msf.second == 2 && ms.addr.msf.frame == 0 &&
                      ms.xa_flag == 0);
    return failures;
}

// INQUIRY sent as a packet shows the names the emulator was given; a
// command that writes is refused without the administrator's capability,
// and a data area over 128 KB is refused.
int packets_answer(Opener& o)
{
    int failures = 0;
    u8* data = static_cast<u8*>(kmalloc(96, GFP_KERNEL));
    if (!data)
        return 1;
    memset(data, 0, 96);
    cdrom_command c = {};
    c.cmd[0] = 0x12;  // INQUIRY
    c.cmd[4] = 96;
    c.data = data;
    c.data_len = 96;
    failures += CHECK(o.ioctl(CDROM_SEND_PACKET, &c) == 0);
    failures += CHECK((data[0] & 0x1f) == 5 && !memcmp(data + 8, "VEMOXTST", 8) && !memcmp(data + 16, "ISODISC ", 8));

    cdrom_command w = {};
    w.cmd[0] = 0x2a;  // WRITE(10) of one sector at 0
    w.cmd[8] = 1;
    w.data = data;
    w.data_len = 0;
    u32 caps = current->cap_effective;
    current->cap_effective &= ~(1u << CAP_SYS_ADMIN);
    failures += CHECK(o.ioctl(CDROM_SEND_PACKET, &w) == -EPERM);
    current->cap_effective = caps;

    c.data_len = CDROM_MAX_PACKET_DATA + 1;
    failures += CHECK(o.ioctl(CDROM_SEND_PACKET, &c) == -EINVAL);
    kfree(data);
    return failures;
}

// CDROM_LOCKDOOR keeps the door locked past the last close (and refuses
// an eject meanwhile) until it is unlocked again; with the auto-eject
// option the last close opens the tray, and the next open closes it.
int kept_locked_and_autoeject(Opener& a, kdev_t dev)
{
    int failures = 0;
    failures += CHECK(a.start(dev) == 0);
    failures += CHECK(a.ioctl(CDROM_LOCKDOOR, reinterpret_cast<void*>(1)) == 0);
    a.finish();
    printk("vsr door: kept locked after close\n");
    hold(200);
    failures += CHECK(a.start(dev) == 0);
    failures += CHECK(a.ioctl(CDROMEJECT, nullptr) == -EBUSY);
    failures += CHECK(a.ioctl(CDROM_LOCKDOOR, nullptr) == 0);
    printk("vsr door: unlocked by CDROM_LOCKDOOR\n");
    hold(200);
    a.finish();

    failures += CHECK(a.start(dev) == 0);
    int opts = a.ioctl(CDROM_SET_OPTIONS, reinterpret_cast<void*>(CDO_AUTO_EJECT));
    failures += CHECK(opts >= 0 && (opts & CDO_AUTO_EJECT));
    hold(200);
    a.finish();
    printk("vsr door: ejected at last close\n");
    hold(200);
    failures += CHECK(a.start(dev) == 0);
    opts = a.ioctl(CDROM_CLEAR_OPTIONS, reinterpret_cast<void*>(CDO_AUTO_EJECT));
    failures += CHECK(opts >= 0 && !(opts & CDO_AUTO_EJECT));
    hold(200);
    a.finish();
    printk("vsr door: closed by open, released\n");
    hold(200);
    return failures;
}

// The host changes the medium while nobody holds the drive: the next open
// sees the new volume, and CDROM_MEDIA_CHANGED reports the change once.
int new_medium(Opener& a, kdev_t dev)
{
    long sectors = option("selftest_vsr_new=");
    if (sectors <= 0)
        return 0;
    int failures = 0;
    printk("vsr host: change the medium\n");
    hold(500);
    failures += CHECK(a.start(dev) == 0);
    if (a.open) {
        int changed = a.ioctl(CDROM_MEDIA_CHANGED, reinterpret_cast<void*>(CDSL_CURRENT));
        int again = a.ioctl(CDROM_MEDIA_CHANGED, reinterpret_cast<void*>(CDSL_CURRENT));
        printk("vsr new medium: changed %d, then %d\n", changed, again);
        failures += CHECK(changed == 1 && again == 0);
        failures += CHECK(blk_size[MAJOR(dev)] && blk_size[MAJOR(dev)][0] == int(sectors * 2));
        set_blocksize(dev, 2048);
        buffer_head* bh = bread(dev, 16, 2048);
        failures += CHECK(bh != nullptr);
        if (bh) {
            const u8* d = reinterpret_cast<u8*>(bh->b_data);
            failures += CHECK(!memcmp(d + 1, "CD001", 5) &&
                              u32(d[80] | d[81] << 8 | d[82] << 16 | d[83] << 24) == u32(sectors));
            brelse(bh);
        }
    }
    hold(200);
    a.finish();
    printk("vsr new medium: released\n");
    hold(200);
    return failures;
}

// A second drive holds a medium larger than a CD, which the emulator
// presents as a DVD: its physical format names the last sector.
int dvd_structure(long sectors)
{
    int failures = 0;
    cdrom_device* cdi = drive_named("sr1");
    failures += CHECK(cdi != nullptr);
    if (!cdi)
        return failures;
    Opener o;
    failures += CHECK(o.start(cdi->dev) == 0);
    if (o.open) {
        dvd_struct* s = static_cast<dvd_struct*>(kmalloc(sizeof(dvd_struct), GFP_KERNEL));
        failures += CHECK(s != nullptr);
        if (s) {
            memset(s, 0, sizeof(*s));
            s->type = DVD_STRUCT_PHYSICAL;
            int r = o.ioctl(DVD_READ_STRUCT, s);
            printk("vsr dvd: %d, layer 0 sectors %x to %x\n", r, s->physical.layer[0].start_sector,
                   s->physical.layer[0].end_sector);
            failures += CHECK(r == 0 && s->physical.layer[0].end_sector == u32(sectors - 1));
            kfree(s);
        }
    }
    o.finish();
    return failures;
}

extern "C" int sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long new_flags,
                         void* data);
extern "C" int sys_umount(const char* name, int flags);

enum : long { NR_read = 3, NR_mknod = 14 };

// The checksum of a file read through system calls, or 0 when it cannot be
// read.
u32 file_sum(const char* name)
{
    int fd = open(name, 0, 0);
    if (fd < 0)
        return 0;
    static char piece[1000];  // an odd size: reads cross the disc's blocks
    u32 h = 0x811c9dc5u;
    long n;
    while ((n = kernel_syscall::call(NR_read, fd, reinterpret_cast<long>(piece), sizeof(piece))) > 0)
        h = fnv1a(h, reinterpret_cast<u8*>(piece), int(n));
    close(fd);
    return n < 0 ? 0 : h;
}

// The disc mounts as an ISO 9660 file system and its files read back
// equal to the host's.
int disc_mounts()
{
    const char* p = strstr(saved_command_line, "selftest_vsr_files=");
    if (!p)
        return 0;
    p += strlen("selftest_vsr_files=");
    char* end = nullptr;
    u32 readme = u32(simple_strtoul(p, &end, 16));
    u32 random = end && *end == ',' ? u32(simple_strtoul(end + 1, nullptr, 16)) : 0;
    int failures = 0;
    long made = kernel_syscall::call(NR_mknod, reinterpret_cast<long>("/dev/sr0"), S_IFBLK | 0600, MKDEV(11, 0));
    failures += CHECK(made == 0 || made == -EEXIST);
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS_LIMIT);
    int r = sys_mount("/dev/sr0", "/cdrom", "iso9660", MS_MGC_VAL | MS_RDONLY, nullptr);
    set_fs(old_fs);
    printk("vsr mount: %d\n", r);
    failures += CHECK(r == 0);
    if (r)
        return failures;
    u32 got_readme = file_sum("/cdrom/readme.txt"), got_random = file_sum("/cdrom/data/random.bin");
    printk("vsr files: %08x %08x (host %08x %08x)\n", got_readme, got_random, readme, random);
    failures += CHECK(got_readme == readme && got_random == random);
    hold(200);
    set_fs(KERNEL_DS_LIMIT);
    failures += CHECK(sys_umount("/cdrom", 0) == 0);
    set_fs(old_fs);
    printk("vsr mount: unmounted\n");
    hold(200);
    return failures;
}

SELFTEST(vsr_cdrom_on_paravirtual_scsi)
{
    long sectors = option("selftest_vsr=");
    if (sectors <= 0)
        return 0;
    u32 sum = u32(option("selftest_vsr_sum=", 16));
    int failures = 0;
    cdrom_device* cdi = drive_named("sr0");
    failures += CHECK(cdi && scsi_CDs && scsi_CDs[0].device);
    if (!cdi || !scsi_CDs || !scsi_CDs[0].device)
        return failures;
    failures += CHECK(!strcmp(scsi_CDs[0].device->host->hostt->name, "virtio_scsi"));
    kdev_t dev = cdi->dev;
    long dvd = option("selftest_vsr_dvd=");
    if (dvd > 0)
        failures += dvd_structure(dvd);

    // First open: the door locks; the size is the volume's.
    Opener a, b;
    failures += CHECK(a.start(dev) == 0);
    printk("vsr door: opened\n");
    failures += CHECK(scsi_CDs[0].capacity == unsigned(sectors * 4) && scsi_CDs[0].sector_size == 2048);
    failures += CHECK(blk_size[MAJOR(dev)] && blk_size[MAJOR(dev)][0] == int(sectors * 2));
    if (a.open) {
        failures += disc_reads_back(dev, sectors, sum);
        failures += toc_answers(a, sectors);
        failures += packets_answer(a);
    }
    hold(200);
    a.finish();
    printk("vsr door: released\n");
    hold(200);

    // Two openers: no eject. One: the door unlocks and the tray opens.
    failures += CHECK(a.start(dev) == 0 && b.start(dev) == 0);
    failures += CHECK(a.ioctl(CDROMEJECT, nullptr) == -EBUSY);
    b.finish();
    hold(200);
    failures += CHECK(a.ioctl(CDROMEJECT, nullptr) == 0);
    printk("vsr door: ejected\n");
    hold(200);
    a.finish();
    hold(200);

    // Opened for data with the tray open: the layer closes it, and the disc
    // reads again.
    failures += CHECK(a.start(dev) == 0);
    printk("vsr door: opened with the tray open\n");
    if (a.open) {
        set_blocksize(dev, 2048);
        invalidate_buffers(dev);
        buffer_head* bh = bread(dev, 16, 2048);
        failures += CHECK(bh && !memcmp(bh->b_data + 1, "CD001", 5));
        if (bh)
            brelse(bh);
    }
    // Whoever looks first sees the new disc through CDROM_MEDIA_CHANGED,
    // once.
    int changed = a.ioctl(CDROM_MEDIA_CHANGED, reinterpret_cast<void*>(CDSL_CURRENT));
    int again = a.ioctl(CDROM_MEDIA_CHANGED, reinterpret_cast<void*>(CDSL_CURRENT));
    printk("vsr media changed: %d, then %d\n", changed, again);
    failures += CHECK(changed == 1 && again == 0);
    hold(200);
    a.finish();
    printk("vsr door: released again\n");
    hold(200);
    failures += kept_locked_and_autoeject(a, dev);
    failures += disc_mounts();
    failures += new_medium(a, dev);
    return failures;
}

}  // namespace
