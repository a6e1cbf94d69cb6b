// The loop device's transfer types (plain copy, XOR with a key, and those
// modules register), the checks on a status record and the arithmetic that
// places a request in the backing object.
#include <vemox/loop.h>
#include <vemox/string.h>
#include <uapi/errno.h>

namespace {

int transfer_none(loop_device*, int cmd, char* raw, char* loop, int size, int)
{
    if (cmd == 0)
        memcpy(loop, raw, size_t(size));
    else
        memcpy(raw, loop, size_t(size));
    return 0;
}

// The key index restarts with every piece handed over and wraps every 512
// bytes, as the stored images expect.
int transfer_xor(loop_device* lo, int cmd, char* raw, char* loop, int size, int)
{
    const char* in = cmd == 0 ? raw : loop;
    char* out = cmd == 0 ? loop : raw;
    const char* key = lo->lo_encrypt_key;
    int keysize = lo->lo_encrypt_key_size;
    for (int i = 0; i < size; i++)
        out[i] = char(in[i] ^ key[(i & 511) % keysize]);
    return 0;
}

int none_status(loop_device*, loop_status*) { return 0; }

int xor_status(loop_device*, loop_status* info)
{
    return info->lo_encrypt_key_size <= 0 ? -EINVAL : 0;
}

loop_transfer none_funcs = {LO_CRYPT_NONE, transfer_none, none_status, nullptr, nullptr, nullptr, nullptr};
loop_transfer xor_funcs = {LO_CRYPT_XOR, transfer_xor, xor_status, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" {

loop_transfer* xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

int loop_register_transfer(loop_transfer* funcs)
{
    if (unsigned(funcs->number) >= unsigned(MAX_LO_CRYPT) || xfer_funcs[funcs->number])
        return -EINVAL;
    xfer_funcs[funcs->number] = funcs;
    return 0;
}

int loop_unregister_transfer(int number)
{
    if (unsigned(number) >= unsigned(MAX_LO_CRYPT))
        return -EINVAL;
    loop_transfer* funcs = xfer_funcs[number];
    for (loop_device& lo : loop_dev) {
        if (lo.lo_encrypt_type != number)
            continue;
        if (funcs && funcs->release)
            funcs->release(&lo);
        lo.transfer = nullptr;
        lo.lo_encrypt_type = 0;
    }
    xfer_funcs[number] = nullptr;
    return 0;
}

}  // extern "C"

loop_position loop_start_position(unsigned long sector, int blksize, int lo_offset)
{
    loop_position p;
    if (blksize < 512) {
        p.block = int(sector * unsigned(512 / blksize));
        p.offset = 0;
    } else {
        unsigned per_block = unsigned(blksize / 512);
        p.block = int(sector / per_block);
        p.offset = int(sector % per_block) * 512;
    }
    p.block += lo_offset / blksize;
    p.offset += lo_offset % blksize;
    if (p.offset >= blksize) {
        p.block++;
        p.offset -= blksize;
    }
    return p;
}

int loop_status_check(const loop_status* info)
{
    if (unsigned(info->lo_encrypt_key_size) > unsigned(LO_KEY_SIZE) ||
        unsigned(info->lo_encrypt_type) >= unsigned(MAX_LO_CRYPT) || !xfer_funcs[info->lo_encrypt_type] ||
        info->lo_offset < 0)
        return -EINVAL;
    return 0;
}

int loop_release_xfer(loop_device* lo)
{
    int err = 0;
    int type = lo->lo_encrypt_type;
    if (type && unsigned(type) < unsigned(MAX_LO_CRYPT) && xfer_funcs[type]) {
        loop_transfer* funcs = xfer_funcs[type];
        if (funcs->release)
            err = funcs->release(lo);
        if (funcs->unlock)
            funcs->unlock(lo);
    }
    lo->lo_encrypt_type = 0;
    return err;
}

int loop_init_xfer(loop_device* lo, int type, loop_status* info)
{
    if (!type)
        return 0;
    loop_transfer* funcs = xfer_funcs[type];
    int err = 0;
    if (funcs->init)
        err = funcs->init(lo, info);
    if (!err) {
        lo->lo_encrypt_type = type;
        if (funcs->lock)
            funcs->lock(lo);
    }
    return err;
}

int loop_file_size(long bytes, int lo_offset)
{
    long kb = (bytes - lo_offset) / 1024;
    return kb < 0 ? 0 : int(kb);
}
