// The IDE services an ATAPI subdriver calls, over a scripted register file.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "atapi_device.h"
#include <vemox/blkdev.h>
#include <vemox/fs.h>

namespace dev {
u8 status, ireason, error;
int byte_count;
std::vector<u8> data_out;
std::vector<u8> last_packet;
ide_handler_t handler;
std::function<void(u16 port, u8 value)> on_register_write;
std::function<void(const u8* data, unsigned n)> on_output;
int resets;
std::vector<ide_drive*> drives;

void reset()
{
    status = ireason = error = 0;
    byte_count = 0;
    data_out.clear();
    last_packet.clear();
    handler = nullptr;
    on_register_write = nullptr;
    on_output = nullptr;
    resets = 0;
    drives.clear();
}
}  // namespace dev

extern "C" {
volatile unsigned long jiffies;
int read_ahead[MAX_BLKDEV];
int* max_readahead[MAX_BLKDEV];
int* max_sectors[MAX_BLKDEV];
void ide_init_drive_cmd(request* rq) { std::memset(rq, 0, sizeof(*rq)); }
int ide_error(ide_drive*, const char*, u8) { return IDE_FINISHED; }
u8 ide_dump_status(ide_drive*, const char*, u8 stat) { return stat; }
int ide_wait_stat(int*, ide_drive*, u8, u8, unsigned long) { return 0; }
void ide_set_handler(ide_drive*, ide_handler_t handler, unsigned long, ide_expiry_t) { dev::handler = handler; }
void atapi_output_bytes(ide_drive*, void* buffer, unsigned int n)
{
    if (dev::on_output)
        dev::on_output(static_cast<u8*>(buffer), n);
    else
        dev::last_packet.assign(static_cast<u8*>(buffer), static_cast<u8*>(buffer) + n);
}
void atapi_input_bytes(ide_drive*, void* buffer, unsigned int n)
{
    ASSERT_LE(n, dev::data_out.size());
    std::memcpy(buffer, dev::data_out.data(), n);
    dev::data_out.erase(dev::data_out.begin(), dev::data_out.begin() + n);
}
// Ends the first buffer head; the request when it was the last one. The
// request's error count says how the last buffer head ended (0 or -1).
void ide_end_request(int uptodate, ide_group* group)
{
    request* rq = group->current_rq;
    if (!rq)
        return;
    rq->errors = uptodate ? 0 : -1;
    if (buffer_head* bh = rq->bh) {
        rq->bh = bh->b_reqnext;
        bh->b_reqnext = nullptr;
        if (bh->b_end_io)
            bh->b_end_io(bh, uptodate);
        if (rq->bh) {
            rq->current_nr_sectors = rq->bh->b_size >> 9;
            rq->buffer = rq->bh->b_data;
            return;
        }
    }
    group->current_rq = nullptr;
}
void ide_stall_queue(ide_drive*, unsigned long) {}
int ide_do_reset(ide_drive*)
{
    dev::resets++;
    return IDE_FINISHED;
}
void ide_add_setting(ide_drive*, const char*, int, int, int, int, int, int, int, int, void*, int (*)(ide_drive*, int)) {}
int ide_unregister_subdriver(ide_drive*) { return 0; }
int ide_register_subdriver(ide_drive* drive, ide_driver* driver, int)
{
    drive->driver = driver;
    return 0;
}
ide_drive* ide_scan_devices(u8 media, const char*, ide_driver* driver, int n)
{
    for (ide_drive* d : dev::drives) {
        if (d->media == media && d->driver == driver && n-- == 0)
            return d;
    }
    return nullptr;
}
int ide_register_module(ide_module*) { return 0; }
void set_device_ro(kdev_t, int) {}
void set_blocksize(kdev_t, int) {}
void* vmalloc(unsigned long size) { return std::malloc(size); }
void vfree(void* p) { std::free(p); }
}

u8 IN_BYTE(u16 port)
{
    switch (port & 7) {
    case 7: return dev::status;
    case 1: return dev::error;
    case 2: return dev::ireason;
    case 4: return u8(dev::byte_count);
    case 5: return u8(dev::byte_count >> 8);
    }
    return 0;
}
void OUT_BYTE(u8 value, u16 port)
{
    if (dev::on_register_write)
        dev::on_register_write(port, value);
}
long schedule_timeout(long t) { return t; }
