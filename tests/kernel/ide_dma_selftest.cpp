// Self-tests of bus-master DMA and /proc/ide on the pattern disk of the IDE
// guest test (sector s of hda holds the word s, 128 times; see
// ide_selftest.cpp). DMA is switched on for the tests and off again after
// them; a counting wrapper around the interface's DMA procedure shows which
// transfers really went through the engine. Without an hda on a channel
// with a bus-master engine the tests pass without checking anything.
#include "selftest.h"
#include "ide_pattern_disk.h"
#include <vemox/ide.h>
#include <vemox/fs.h>
#include <vemox/mm.h>
#include <vemox/proc_fs.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/init.h>

namespace {

using namespace ide_pattern;
constexpr int DMA_WRITE_BASE = 5200;  // blocks written here, away from the PIO regions
constexpr int DMA_WRITE_BLOCKS = 16;

int (*engine_dmaproc)(int, ide_drive*);
int engine_transfers;  // reads and writes the engine accepted
int engine_refusals;   // reads and writes sent back to PIO

int counting_dmaproc(int func, ide_drive* drive)
{
    int r = engine_dmaproc(func, drive);
    if (func == ide_dma_read || func == ide_dma_write)
        (r ? engine_refusals : engine_transfers)++;
    return r;
}

ide_drive* dma_drive()
{
    ide_drive* drive = get_info_ptr(HDA);
    if (!drive || !drive->driver || !drive->part || drive->part[0].nr_sects < 16384 ||
        drive->part[1].start_sect != 2048 || !drive->hwif->dmaproc) {
        printk("ide dma selftest: no pattern disk with DMA on hda, nothing checked\n");
        return nullptr;
    }
    return drive;
}

int set_setting(ide_drive* drive, const char* name, int value)
{
    ide_setting* s = ide_find_setting_by_name(drive, name);
    return s ? ide_write_setting(drive, s, value) : -1;
}

u32 dma_pattern(unsigned long sector, int i) { return 0xD3000000u | u32(sector & 0xffff) << 8 | u32(i); }

// Reads the region back and compares it with the pattern; the engine counts
// say which way it went.
int check_region(int first, int n)
{
    int failures = 0;
    buffer_head* bhs[DMA_WRITE_BLOCKS];
    invalidate_buffers(HDA);
    failures += CHECK(read_blocks(HDA, first, n, bhs) == n);
    for (int b = 0; b < n; b++) {
        const u32* w = reinterpret_cast<const u32*>(bhs[b]->b_data);
        bool same = true;
        for (int k = 0; k < 256; k++)
            same &= w[k] == dma_pattern(2ul * unsigned(first + b) + unsigned(k / 128), k % 128);
        failures += CHECK(same);
    }
    release_blocks(bhs, n);
    return failures;
}

int dma_on(ide_drive* drive)
{
    engine_dmaproc = drive->hwif->dmaproc;
    drive->hwif->dmaproc = counting_dmaproc;
    engine_transfers = engine_refusals = 0;
    return CHECK(set_setting(drive, "using_dma", 1) == 0 && drive->using_dma);
}

int dma_off(ide_drive* drive)
{
    int failures = CHECK(set_setting(drive, "using_dma", 0) == 0 && !drive->using_dma);
    drive->hwif->dmaproc = engine_dmaproc;
    return failures;
}

// Reads single- and multi-buffer requests by DMA and compares them with the
// sectors' known contents; writes by DMA and reads back by PIO, then writes
// by PIO and reads back by DMA.
SELFTEST(ide_dma_transfers)
{
    ide_drive* drive = dma_drive();
    if (!drive)
        return 0;
    int failures = dma_on(drive);
    buffer_head* bhs[DMA_WRITE_BLOCKS];

    invalidate_buffers(HDA);
    failures += CHECK(read_blocks(HDA, 300, 1, bhs) == 1);
    failures += CHECK(sector_holds(bhs[0]->b_data, 600) && sector_holds(bhs[0]->b_data + 512, 601));
    release_blocks(bhs, 1);
    failures += CHECK(read_blocks(HDA, 400, 16, bhs) == 16);
    for (int i = 0; i < 16; i++)
        failures += CHECK(sector_holds(bhs[i]->b_data, 800ul + 2 * unsigned(i)) &&
                          sector_holds(bhs[i]->b_data + 512, 801ul + 2 * unsigned(i)));
    release_blocks(bhs, 16);
    failures += CHECK(engine_transfers >= 2 && engine_refusals == 0);

    for (int pass = 0; pass < 2; pass++) {
        // Pass 0 writes by DMA, pass 1 by PIO; the read-back uses the other.
        if (pass == 1)
            failures += dma_off(drive);
        int first = DMA_WRITE_BASE + pass * DMA_WRITE_BLOCKS;
        int before = engine_transfers;
        for (int i = 0; i < DMA_WRITE_BLOCKS; i++) {
            bhs[i] = getblk(HDA, first + i, 1024);
            u32* w = reinterpret_cast<u32*>(bhs[i]->b_data);
            for (int k = 0; k < 256; k++)
                w[k] = dma_pattern(2ul * unsigned(first + i) + unsigned(k / 128), k % 128);
            mark_buffer_uptodate(bhs[i], 1);
            mark_buffer_dirty(bhs[i], 0);
        }
        ll_rw_block(WRITE, DMA_WRITE_BLOCKS, bhs);
        for (int i = 0; i < DMA_WRITE_BLOCKS; i++) {
            wait_on_buffer(bhs[i]);
            failures += CHECK(buffer_uptodate(bhs[i]) && !buffer_dirty(bhs[i]));
        }
        release_blocks(bhs, DMA_WRITE_BLOCKS);
        failures += CHECK(pass == 0 ? engine_transfers > before : engine_transfers == before);
        if (pass == 0)
            failures += dma_off(drive);
        else
            failures += dma_on(drive);
        before = engine_transfers;
        failures += check_region(first, DMA_WRITE_BLOCKS);
        failures += CHECK(pass == 0 ? engine_transfers == before : engine_transfers > before);
    }
    failures += dma_off(drive);
    return failures;
}

// A buffer at an address that is 2 mod 4 cannot be described to the engine:
// that request goes by PIO, and reads the right data.
SELFTEST(ide_dma_misaligned_buffer_goes_by_pio)
{
    ide_drive* drive = dma_drive();
    if (!drive)
        return 0;
    int failures = dma_on(drive);
    char* mem = static_cast<char*>(kmalloc(1024 + 8, GFP_KERNEL));
    failures += CHECK(mem != nullptr);
    if (mem) {
        invalidate_buffers(HDA);
        buffer_head* bh = getblk(HDA, 320, 1024);
        char* own = bh->b_data;
        bh->b_data = mem + 2;
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        failures += CHECK(buffer_uptodate(bh));
        failures += CHECK(sector_holds(mem + 2, 640) && sector_holds(mem + 2 + 512, 641));
        bh->b_data = own;
        bforget(bh);
        kfree(mem);
        failures += CHECK(engine_refusals == 1 && engine_transfers == 0);
    }
    // The next aligned request uses the engine again.
    buffer_head* bhs[1];
    failures += CHECK(read_blocks(HDA, 321, 1, bhs) == 1);
    failures += CHECK(sector_holds(bhs[0]->b_data, 642));
    release_blocks(bhs, 1);
    failures += CHECK(engine_transfers == 1);
    failures += dma_off(drive);
    return failures;
}

// An unreadable block read by DMA climbs the retry ladder (the bus reset
// on the way switches DMA off) and ends in an I/O error.
SELFTEST(ide_dma_injected_error_fails_the_read)
{
    int block = bad_block();
    ide_drive* drive = get_info_ptr(HDA);
    if (block < 0 || !drive || !drive->hwif->dmaproc)
        return 0;
    int failures = dma_on(drive);
    invalidate_buffers(HDA);
    buffer_head* bh = bread(HDA, block, 1024);
    failures += CHECK(bh == nullptr);
    brelse(bh);
    failures += CHECK(engine_transfers >= 1);
    failures += CHECK(!drive->using_dma);
    failures += dma_off(drive);
    return failures;
}

proc_entry* child(proc_entry* dir, const char* name)
{
    for (proc_entry* e = dir ? dir->subdir : nullptr; e; e = e->next) {
        if (e->namelen == strlen(name) && !memcmp(e->name, name, e->namelen))
            return e;
    }
    return nullptr;
}

// The whole text of a /proc/ide file, read in pieces of 100 bytes.
int read_whole(proc_entry* e, char* out, int room)
{
    char* page = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
    int len = 0;
    for (;;) {
        char* start = nullptr;
        int eof = 0;
        int n = e->read_proc(page, &start, len, 100, &eof, e->data);
        if (n <= 0 || len + n >= room)
            break;
        memcpy(out + len, start, size_t(n));
        len += n;
        if (eof)
            break;
    }
    out[len] = 0;
    free_page(reinterpret_cast<unsigned long>(page));
    return len;
}

SELFTEST(ide_proc_tree)
{
    ide_drive* drive = get_info_ptr(HDA);
    if (!drive || !drive->id) {
        printk("ide proc selftest: no hda, nothing checked\n");
        return 0;
    }
    int failures = 0;
    proc_entry* ide = child(&proc_root, "ide");
    proc_entry* hda = child(child(ide, "ide0"), "hda");
    failures += CHECK(ide && hda && child(ide, "hda") && child(ide, "drivers") && child(ide, "ide1"));
    if (!hda)
        return failures;
    static char text[4096];
    // The model file shows the IDENTIFY model.
    read_whole(child(hda, "model"), text, sizeof text);
    char want[64];
    snprintf(want, sizeof want, "%.40s\n", reinterpret_cast<const char*>(drive->id->model));
    failures += CHECK(!strcmp(text, want));
    // identify: a fresh IDENTIFY, 256 words as text; compare the words the
    // driver did not clean up (the texts are byte-swapped and trimmed).
    int len = read_whole(child(hda, "identify"), text, sizeof text);
    failures += CHECK(len == 256 * 5);
    const u16* id = reinterpret_cast<const u16*>(drive->id);
    for (int w = 0; w < 10 && len == 256 * 5; w++) {
        char word[5];
        snprintf(word, sizeof word, "%04x", id[w]);
        failures += CHECK(!memcmp(text + 5 * w, word, 4));
    }
    // settings: the multiple count shows halved.
    int mult = drive->mult_count;
    failures += CHECK(set_setting(drive, "multcount", 16) == 0);
    read_whole(child(hda, "settings"), text, sizeof text);
    failures += CHECK(strstr(text, "multcount               8               0               8") != nullptr);
    failures += CHECK(set_setting(drive, "multcount", mult) == 0);
    read_whole(child(hda, "driver"), text, sizeof text);
    failures += CHECK(!strncmp(text, "ide-disk version ", 17));
    read_whole(child(ide, "drivers"), text, sizeof text);
    failures += CHECK(!strncmp(text, "ide-disk version ", 17));
    failures += CHECK(child(hda, "capacity") && child(hda, "geometry") && child(hda, "cache"));
    return failures;
}

}  // namespace
