// The RAM-disk image loader's stand-alone steps: recognising the image kind
// and decompressing a gzip image, with the input, output and allocation
// hooks the decompressor calls. Runs once, in the first process, during
// start-up.
#include "rd.h"
#include "inflate.h"
#include <vemox/kernel.h>
#include <vemox/slab.h>
#include <vemox/string.h>

namespace {

rd_file* crd_infp;   // the image
rd_file* crd_outfp;  // the RAM disk

constexpr u16 MINIX_SUPER_MAGIC = 0x137f;
constexpr u16 MINIX_SUPER_MAGIC2 = 0x138f;
constexpr u16 EXT2_SUPER_MAGIC = 0xef53;

u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
u32 be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

// Reads exactly 512 bytes (a short read leaves the 0xe5 filler).
void read_sector(rd_file* fp, long pos, u8* buf)
{
    fp->pos = pos;
    int done = 0;
    while (done < 512) {
        int n = fp->read(fp, reinterpret_cast<char*>(buf) + done, 512 - done);
        if (n <= 0)
            break;
        done += n;
    }
}

}  // namespace

#ifndef VEMOX_HOST_TEST
void* malloc(size_t size) { return kmalloc(size, GFP_KERNEL); }
void free(void* p) { kfree(p); }
#endif

int fill_inbuf()
{
    if (exit_code)
        return -1;
    int n = crd_infp->read(crd_infp, reinterpret_cast<char*>(inbuf), int(INBUFSIZ));
    if (n <= 0)
        return -1;
    insize = unsigned(n);
    inptr = 1;
    return inbuf[0];
}

void flush_window()
{
    if (!outcnt)
        return;
    updcrc(window, outcnt);
    const char* p = reinterpret_cast<const char*>(window);
    unsigned left = outcnt;
    while (left) {
        int n = crd_outfp->write(crd_outfp, p, int(left));
        if (n <= 0) {
            // The RAM disk is full or failed: what remains cannot be kept,
            // and the length check at the end reports the loss.
            printk(KERN_ERR "RAMDISK: incomplete write (%d != %u)\n", n, left);
            exit_code = 1;
            break;
        }
        p += n;
        left -= unsigned(n);
        bytes_out += n;
    }
    outcnt = 0;
}

int identify_ramdisk_image(kdev_t, rd_file* fp, int start_block)
{
    u8* buf = static_cast<u8*>(malloc(512));
    if (!buf)
        return -1;
    int nblocks = -1;
    long start = long(start_block) * 1024;

    memset(buf, 0xe5, 512);
    read_sector(fp, start, buf);
    if (buf[0] == 0x1f && (buf[1] == 0x8b || buf[1] == 0x9e)) {
        printk(KERN_NOTICE "RAMDISK: Compressed image found at block %d\n", start_block);
        nblocks = 0;
        goto done;
    }
    if (memcmp(buf, "-rom1fs-", 8) == 0) {
        printk(KERN_NOTICE "RAMDISK: romfs filesystem found at block %d\n", start_block);
        nblocks = int((be32(buf + 8) + 1023) >> 10);
        goto done;
    }

    memset(buf, 0xe5, 512);
    read_sector(fp, start + 1024, buf);
    if (le16(buf + 16) == MINIX_SUPER_MAGIC || le16(buf + 16) == MINIX_SUPER_MAGIC2) {
        printk(KERN_NOTICE "RAMDISK: Minix filesystem found at block %d\n", start_block);
        nblocks = int(unsigned(le16(buf + 2)) << (le16(buf + 10) & 31));
        goto done;
    }
    if (le16(buf + 56) == EXT2_SUPER_MAGIC) {
        printk(KERN_NOTICE "RAMDISK: ext2 filesystem found at block %d\n", start_block);
        // The count is in the volume's own blocks (1024 << log size); the
        // load copies 1 KB blocks, so a 2 or 4 KB volume needs them all.
        u32 log = le32(buf + 24) < 16 ? le32(buf + 24) : 16;
        unsigned long long kb = static_cast<unsigned long long>(le32(buf + 4)) << log;
        nblocks = kb > 0x7fffffff ? 0x7fffffff : int(kb);
        goto done;
    }
    printk(KERN_NOTICE "RAMDISK: Couldn't find valid RAM disk image starting at %d.\n",
           start_block);

done:
    fp->pos = start;
    free(buf);
    return nblocks;
}

int crd_load(rd_file* in, rd_file* out)
{
    insize = 0;
    inptr = 0;
    outcnt = 0;
    exit_code = 0;
    bytes_out = 0;
    crc = 0xffffffffu;
    crd_infp = in;
    crd_outfp = out;

    inbuf = static_cast<u8*>(malloc(INBUFSIZ));
    if (!inbuf) {
        printk(KERN_ERR "RAMDISK: Couldn't allocate gzip buffer\n");
        return -1;
    }
    window = static_cast<u8*>(malloc(WSIZE));
    if (!window) {
        printk(KERN_ERR "RAMDISK: Couldn't allocate gzip window\n");
        free(inbuf);
        inbuf = nullptr;
        return -1;
    }
    makecrc();
    int result = gunzip();
    free(inbuf);
    free(window);
    inbuf = nullptr;
    window = nullptr;
    return result;
}
