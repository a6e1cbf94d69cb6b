// What user space sees of the floppy driver: the device files of major 2
// (open rules, reads, writes, the media-change check and revalidation),
// the ioctls with their records, track formatting and chains of raw
// controller commands.
#include "floppy.h"
#include <vemox/blkdev.h>
#include <vemox/capability.h>
#include <vemox/fs.h>
#include <vemox/hdreg.h>
#include <vemox/ioport.h>
#include <vemox/kernel.h>
#include <vemox/sched.h>
#include <vemox/slab.h>
#include <vemox/string.h>
#include <vemox/timer.h>
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <uapi/errno.h>

namespace floppy {

namespace {

inline u8& CMD(int i) { return (&raw_cmd->command_count + 1)[i]; }

// Raw chains are bounded: a chain longer than this, or a transfer larger
// than the largest track of any format, is refused.
constexpr int MAX_RAW_CHAIN = 16;
constexpr int MAX_RAW_BYTES = 48 * 2 * 512;

int superuser()
{
    if (current->euid == 0) {
        current->flags |= PF_SUPERPRIV;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Formatting.

format_descr format_req;

void setup_format_params(int track)
{
    raw_cmd = &default_raw_cmd;
    raw_cmd->seek_track = track;
    raw_cmd->flags = FD_RAW_WRITE | FD_RAW_INTR | FD_RAW_SPIN | FD_RAW_NEED_DISK | FD_RAW_NEED_SEEK;
    raw_cmd->rate_code = _floppy->rate_flags & 0x43;
    raw_cmd->command_count = 6;
    CMD(COMMAND) = u8(FD_FORMAT & ~((_floppy->rate_flags & FD_FM) ? 0x40 : 0));
    CMD(DR_SELECT) = u8(UNIT(current_drive) + ((format_req.side ^ ((_floppy->step_flags >> 1) & 1)) << 2));
    CMD(F_SIZECODE) = u8(fd_size_code(_floppy->rate_flags));
    CMD(F_SECT_PER_TRACK) = u8((_floppy->sectors << 2) >> CMD(F_SIZECODE));
    CMD(F_GAP) = _floppy->format_gap;
    CMD(F_FILL) = 0xf6;
    raw_cmd->kernel_buffer = floppy_track_buffer;
    int n = format_track_ids(*_floppy, format_req.cylinder, format_req.side,
                             reinterpret_cast<u8*>(floppy_track_buffer));
    raw_cmd->byte_count = 4 * n;
}

void redo_format()
{
    buffer_track = -1;
    setup_format_params(format_req.cylinder << (_floppy->step_flags & FD_DOUBLE_STEP));
    floppy_start();
}

void format_interrupt()
{
    switch (interpret_errors()) {
    case 1:
        cont->error();
        break;
    case 2:
        break;
    case 0:
        cont->done(1);
        break;
    }
    cont->redo();
}

void format_bad_flp_intr()
{
    errors = &format_errors;
    bad_flp_intr();
}

}  // namespace

const cont_t format_cont = {format_interrupt, redo_format, format_bad_flp_intr, generic_done};

namespace {

int do_format(kdev_t device, const format_descr* tmp_format_req)
{
    int drive = DRIVE(MINOR(device));
    if (lock_fdc(drive, true))
        return -EINTR;
    set_floppy(MINOR(device));
    if (!_floppy || _floppy->tracks > drive_params[current_drive].max_tracks ||
        tmp_format_req->cylinder < 0 || unsigned(tmp_format_req->cylinder) >= _floppy->tracks ||
        tmp_format_req->side < 0 || unsigned(tmp_format_req->side) >= _floppy->sides ||
        (_floppy->sectors << 2) % (1u << fd_size_code(_floppy->rate_flags)) || !_floppy->format_gap) {
        process_fd_request();
        return -EINVAL;
    }
    format_req = *tmp_format_req;
    format_errors = 0;
    errors = &format_errors;
    cont = &format_cont;
    int ret = wait_til_done(redo_format, true);
    if (ret == -EINTR)
        return -EINTR;
    process_fd_request();
    return ret;
}

// ---------------------------------------------------------------------------
// Raw commands.

void raw_cmd_done(int flag)
{
    if (!flag) {
        raw_cmd->flags |= FD_RAW_FAILURE | FD_RAW_HARDFAILURE;
    } else {
        raw_cmd->reply_count = u8(inr);
        if (raw_cmd->reply_count > 16)
            raw_cmd->reply_count = 0;
        for (int i = 0; i < raw_cmd->reply_count; i++)
            raw_cmd->reply_bytes[i] = reply_buffer[i];
        if (raw_cmd->flags & (FD_RAW_READ | FD_RAW_WRITE)) {
            unsigned long flags;
            spin_lock_irqsave(&dma_spin_lock, flags);
            raw_cmd->byte_count = fd_dma_residue();
            spin_unlock_irqrestore(&dma_spin_lock, flags);
        }
        if ((raw_cmd->flags & FD_RAW_SOFTFAILURE) && (!raw_cmd->reply_count || (raw_cmd->reply_bytes[0] & 0xc0)))
            raw_cmd->flags |= FD_RAW_FAILURE;
        if (disk_change(current_drive))
            raw_cmd->flags |= FD_RAW_DISK_CHANGE;
        else
            raw_cmd->flags &= ~FD_RAW_DISK_CHANGE;
        if (raw_cmd->flags & FD_RAW_NO_MOTOR_AFTER)
            set_dor(fdc, u8(~(0x10 << UNIT(current_drive))), 0);
        if (raw_cmd->next &&
            (!(raw_cmd->flags & FD_RAW_FAILURE) || !(raw_cmd->flags & FD_RAW_STOP_IF_FAILURE)) &&
            ((raw_cmd->flags & FD_RAW_FAILURE) || !(raw_cmd->flags & FD_RAW_STOP_IF_SUCCESS))) {
            raw_cmd = raw_cmd->next;
            return;
        }
    }
    generic_done(flag);
}

}  // namespace

const cont_t raw_cmd_cont = {success_and_wakeup, floppy_start, generic_failure, raw_cmd_done};

namespace {

void raw_cmd_free(floppy_raw_cmd** ptr)
{
    floppy_raw_cmd* this_ = *ptr;
    *ptr = nullptr;
    while (this_) {
        if (this_->buffer_size) {
            fd_dma_mem_free(this_->kernel_buffer, unsigned(this_->buffer_size));
            this_->buffer_size = 0;
        }
        floppy_raw_cmd* next = this_->next;
        kfree(this_);
        this_ = next;
    }
}

int raw_cmd_copyin(int cmd, char* param, floppy_raw_cmd** rcmd)
{
    *rcmd = nullptr;
    floppy_raw_cmd** link = rcmd;
    for (int n = 0;; n++) {
        if (n >= MAX_RAW_CHAIN)
            return -EINVAL;
        floppy_raw_cmd* ptr = static_cast<floppy_raw_cmd*>(kmalloc(sizeof(floppy_raw_cmd), GFP_USER));
        if (!ptr)
            return -ENOMEM;
        *link = ptr;
        if (copy_from_user(ptr, param, sizeof(*ptr))) {
            ptr->next = nullptr;
            ptr->buffer_size = 0;
            return -EFAULT;
        }
        ptr->next = nullptr;
        ptr->buffer_size = 0;
        ptr->kernel_buffer = nullptr;
        param += sizeof(floppy_raw_cmd);
        if (ptr->command_count > 33)
            return -EINVAL;
        memset(ptr->reply_bytes, 0, sizeof(ptr->reply_bytes));
        ptr->result_code = 0;
        if (ptr->flags & (FD_RAW_READ | FD_RAW_WRITE)) {
            if (ptr->byte_count <= 0 || ptr->byte_count > MAX_RAW_BYTES)
                return -EINVAL;
            ptr->kernel_buffer = fd_dma_mem_alloc(unsigned(ptr->byte_count));
            if (!ptr->kernel_buffer && can_use_virtual_dma == 2) {
                printk("DMA memory shortage. Temporarily falling back on virtual DMA\n");
                ptr->kernel_buffer = fd_vdma_mem_alloc(unsigned(ptr->byte_count));
            }
            if (!ptr->kernel_buffer)
                return -ENOMEM;
            ptr->buffer_size = ptr->byte_count;
            if ((ptr->flags & FD_RAW_WRITE) &&
                copy_from_user(ptr->kernel_buffer, ptr->user_data, unsigned(ptr->byte_count)))
                return -EFAULT;
        }
        if (!(ptr->flags & FD_RAW_MORE))
            return 0;
        ptr->rate_code &= 0x43;
        link = &ptr->next;
    }
    (void)cmd;
}

int raw_cmd_copyout(char* param, floppy_raw_cmd* ptr)
{
    while (ptr) {
        if (copy_to_user(param, ptr, sizeof(*ptr)))
            return -EFAULT;
        param += sizeof(floppy_raw_cmd);
        if ((ptr->flags & FD_RAW_READ) && ptr->buffer_size && ptr->byte_count >= 0 &&
            ptr->byte_count <= ptr->buffer_size &&
            copy_to_user(ptr->user_data, ptr->kernel_buffer, unsigned(ptr->buffer_size - ptr->byte_count)))
            return -EFAULT;
        ptr = ptr->next;
    }
    return 0;
}

int raw_cmd_ioctl(int cmd, void* param)
{
    int drive = current_drive;
    if (FDCS().flags & FDC_RAW_MARK) {
    }
    if ((FDCS().flags & FDC_RAW_MARK) < 1)
        FDCS().flags = u8((FDCS().flags & ~FDC_RAW_MARK) | 1);
    if (drive_state[current_drive].open_count > 1)
        FDCS().flags = u8((FDCS().flags & ~FDC_RAW_MARK) | 2);
    for (int d = 0; d < N_DRIVE; d++) {
        if (FDC(d) != fdc || d == current_drive)
            continue;
        if (drive_state[d].open_count)
            FDCS().flags = u8((FDCS().flags & ~FDC_RAW_MARK) | 2);
    }
    if (reset_pending())
        return -EIO;

    floppy_raw_cmd* my_raw_cmd;
    int ret = raw_cmd_copyin(cmd, static_cast<char*>(param), &my_raw_cmd);
    if (ret) {
        raw_cmd_free(&my_raw_cmd);
        return ret;
    }
    raw_cmd = my_raw_cmd;
    cont = &raw_cmd_cont;
    ret = wait_til_done(floppy_start, true);
    if (drive_params[drive].drive_flags & FD_DEBUG)
        DPRINT("calling disk change from raw_cmd ioctl\n");
    if (ret != -EINTR && reset_pending())
        ret = -EIO;
    drive_state[drive].head_track = -1;
    int ret2 = raw_cmd_copyout(static_cast<char*>(param), my_raw_cmd);
    if (!ret)
        ret = ret2;
    raw_cmd_free(&my_raw_cmd);
    return ret;
}

// ---------------------------------------------------------------------------
// Geometry, resets, invalidation.

int get_floppy_geometry(int drive, int type, floppy_format** g)
{
    if (type) {
        *g = floppy_type + type;
    } else {
        if (lock_fdc(drive, false))
            return -EINTR;
        if (poll_drive(false, 0) == -EINTR)
            return -EINTR;
        process_fd_request();
        *g = current_type[drive];
    }
    if (!*g)
        return -ENODEV;
    return 0;
}

int set_geometry(unsigned cmd, const floppy_format* g, int drive, int type, kdev_t device)
{
    if (!g->sectors || !g->sides || !g->tracks ||
        g->tracks > unsigned(drive_params[drive].max_tracks >> (g->step_flags & FD_DOUBLE_STEP)) ||
        g->step_flags >= 4)
        return -EINVAL;
    if (type) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (lock_fdc(drive, true))
            return -EINTR;
        for (int cnt = 0; cnt < N_DRIVE; cnt++) {
            if (drive_state[cnt].open_count && TYPE(unsigned(drive_state[cnt].open_minor)) == type)
                set_bit(cnt, &fake_change);
        }
        floppy_type[type] = *g;
        floppy_type[type].format_name = "user format";
        for (int cnt = type << 2; cnt < (type << 2) + 4; cnt++)
            floppy_sizes[cnt] = floppy_sizes[cnt + 0x80] = int((g->total_sectors + 1) >> 1);
        process_fd_request();
        for (int cnt = 0; cnt < N_DRIVE; cnt++) {
            if (drive_state[cnt].open_count && TYPE(unsigned(drive_state[cnt].open_minor)) == type)
                check_disk_change(MKDEV(MAJOR_NR, unsigned(drive_state[cnt].open_minor)));
        }
        return 0;
    }
    if (lock_fdc(drive, true))
        return -EINTR;
    if (cmd != FDDEFPRM && poll_drive(true, FD_RAW_NEED_DISK) == -EINTR)
        return -EINTR;
    user_params[drive] = *g;
    if (buffer_drive == drive && buffer_max > int(g->sectors))
        buffer_max = int(g->sectors);
    current_type[drive] = &user_params[drive];
    floppy_sizes[drive] = int((user_params[drive].total_sectors + 1) >> 1);
    floppy_sizes[AUTO_MINOR(drive)] = floppy_sizes[drive];
    drive_state[drive].keep_format = cmd == FDDEFPRM ? -1 : 1;
    // Cached blocks may now map to other sectors.
    if (drive_state[drive].max_block_seen > int(g->sectors) || drive_state[drive].beyond_first_track)
        invalidate_drive(device);
    else
        process_fd_request();
    return 0;
}

}  // namespace

int invalidate_drive(kdev_t rdev)
{
    set_bit(DRIVE(MINOR(rdev)), &fake_change);
    process_fd_request();
    check_disk_change(rdev);
    return 0;
}

int user_reset_fdc(int drive, int arg, bool interruptible)
{
    if (lock_fdc(drive, interruptible))
        return -EINTR;
    if (arg == 2)
        set_reset_pending(true);
    int ret = 0;
    if (reset_pending()) {
        cont = &reset_cont;
        ret = wait_til_done(reset_fdc, interruptible);
        if (ret == -EINTR)
            return -EINTR;
    }
    process_fd_request();
    return ret;
}

// ---------------------------------------------------------------------------
// The ioctls.

namespace {

struct ioctl_entry {
    unsigned code;
};
const unsigned ioctl_table[25] = {
    FDCLRPRM, FDSETPRM,     FDDEFPRM,      FDGETPRM,      FDMSGON,       FDMSGOFF,    FDFMTBEG,
    FDFMTTRK, FDFMTEND,     FDSETEMSGTRESH, FDFLUSH,      FDSETMAXERRS,  FDGETMAXERRS, FDGETDRVTYP,
    FDSETDRVPRM, FDGETDRVPRM, FDGETDRVSTAT, FDPOLLDRVSTAT, FDRESET,      FDGETFDCSTAT, FDWERRORCLR,
    FDWERRORGET, FDRAWCMD,  FDEJECT,       FDTWADDLE,
};

unsigned ioc_size(unsigned cmd) { return (cmd >> 16) & 0x3fff; }
constexpr unsigned IOC_IN = 0x40000000;
constexpr unsigned IOC_OUT = 0x80000000;

constexpr unsigned HDIO_GETGEO = 0x0301;
constexpr unsigned BLKROSET = 0x125d;
constexpr unsigned BLKROGET = 0x125e;
constexpr unsigned BLKGETSIZE = 0x1260;
constexpr unsigned BLKFLSBUF = 0x1261;
constexpr unsigned BLKRASET = 0x1262;
constexpr unsigned BLKRAGET = 0x1263;

int normalize_ioctl(unsigned* cmd, unsigned* size)
{
    for (unsigned entry : ioctl_table) {
        if ((*cmd & 0xffff) == (entry & 0xffff)) {
            *size = ioc_size(*cmd);
            *cmd = entry;
            if (*size > ioc_size(*cmd)) {
                printk("ioctl not yet supported\n");
                return -EFAULT;
            }
            return 0;
        }
    }
    return -EINVAL;
}

int fd_ioctl(inode* i, file* filp, unsigned int cmd, unsigned long param)
{
    kdev_t device = i->i_rdev;
    int drive = DRIVE(MINOR(device));
    int type = TYPE(MINOR(device));
    void* uparam = reinterpret_cast<void*>(param);

    switch (cmd) {
    case BLKROSET: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int flag;
        if (get_user(flag, static_cast<int*>(uparam)))
            return -EFAULT;
        set_device_ro(device, flag);
        return 0;
    }
    case BLKROGET:
        return put_user(is_read_only(device) ? 1 : 0, static_cast<int*>(uparam)) ? -EFAULT : 0;
    case HDIO_GETGEO: {
        floppy_format* g;
        int ret = get_floppy_geometry(drive, type, &g);
        if (ret)
            return ret;
        disk_geometry loc = {};
        loc.heads = u8(g->sides);
        loc.sectors = u8(g->sectors);
        loc.cylinders = u16(g->tracks);
        loc.start = 0;
        return copy_to_user(uparam, &loc, sizeof(loc)) ? -EFAULT : 0;
    }
    case BLKGETSIZE: {
        floppy_format* g;
        int ret = get_floppy_geometry(drive, type, &g);
        if (ret)
            return ret;
        return put_user(long(g->total_sectors), static_cast<long*>(uparam)) ? -EFAULT : 0;
    }
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        fsync_dev(device);
        invalidate_buffers(device);
        return 0;
    case BLKRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (param > 0xff)
            return -EINVAL;
        read_ahead[MAJOR(device)] = int(param);
        return 0;
    case BLKRAGET:
        return put_user(long(read_ahead[MAJOR(device)]), static_cast<long*>(uparam)) ? -EFAULT : 0;
    }

    if (cmd == 0x5309 || cmd == 0x6470) {
        DPRINT("obsolete eject ioctl\n");
        DPRINT("please use the floppy utilities' eject command instead\n");
        cmd = FDEJECT;
    }

    if (((cmd >> 8) & 0xff) != 2)
        return -EINVAL;
    unsigned size;
    int ret = normalize_ioctl(&cmd, &size);
    if (ret)
        return ret;
    // Access: 0x40 in the low byte needs the ioctl permission, 0x80 the
    // superuser.
    if ((cmd & 0x40) && !(filp && (filp->f_mode & 8)))
        return -EPERM;
    if ((cmd & 0x80) && !superuser())
        return -EPERM;

    union {
        floppy_format g;
        floppy_drive_params dp;
        u32 limits[5];
        format_descr f;
        char raw[88];
    } inparam;
    memset(&inparam, 0, sizeof(inparam));
    if ((cmd & IOC_IN) && copy_from_user(&inparam, uparam, size))
        return -EFAULT;

    const void* outparam = nullptr;
    char name_buf[16];
    switch (cmd) {
    case FDEJECT:
        if (drive_state[drive].open_count != 1)
            return -EBUSY;
        if (lock_fdc(drive, true))
            return -EINTR;
        // No command is sent to the drive.
        set_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags);
        set_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags);
        process_fd_request();
        return -EINVAL;
    case FDCLRPRM:
        if (lock_fdc(drive, true))
            return -EINTR;
        current_type[drive] = nullptr;
        floppy_sizes[AUTO_MINOR(drive)] = 4;
        drive_state[drive].keep_format = 0;
        return invalidate_drive(device);
    case FDSETPRM:
    case FDDEFPRM:
        return set_geometry(cmd, &inparam.g, drive, type, device);
    case FDGETPRM: {
        floppy_format* g;
        ret = get_floppy_geometry(drive, type, &g);
        if (ret)
            return ret;
        outparam = g;
        break;
    }
    case FDMSGON:
        drive_params[drive].drive_flags |= FD_MESSAGES;
        return 0;
    case FDMSGOFF:
        drive_params[drive].drive_flags &= u8(~FD_MESSAGES);
        return 0;
    case FDFMTBEG:
        if (lock_fdc(drive, true))
            return -EINTR;
        if (poll_drive(true, FD_RAW_NEED_DISK) == -EINTR)
            return -EINTR;
        ret = test_bit(FD_WRITE_OK_BIT, &drive_state[drive].state_flags);
        process_fd_request();
        if (test_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags))
            return -ENXIO;
        return ret ? 0 : -EROFS;
    case FDFMTTRK:
        if (drive_state[drive].open_count != 1)
            return -EBUSY;
        return do_format(device, &inparam.f);
    case FDFMTEND:
    case FDFLUSH:
        if (lock_fdc(drive, true))
            return -EINTR;
        return invalidate_drive(device);
    case FDSETEMSGTRESH:
        drive_params[drive].error_limits[FD_REPORT_AFTER] = u32(param & 0x0f);
        return 0;
    case FDGETMAXERRS:
        outparam = drive_params[drive].error_limits;
        break;
    case FDSETMAXERRS:
        memcpy(drive_params[drive].error_limits, inparam.limits, sizeof(inparam.limits));
        return 0;
    case FDGETDRVTYP: {
        const char* name;
        if (type)
            name = floppy_type[type].format_name;
        else if (drive_params[drive].native_type && drive_params[drive].native_type < 32)
            name = floppy_type[drive_params[drive].native_type].format_name;
        else
            name = nullptr;
        if (!name)
            name = "(null)";
        memset(name_buf, 0, sizeof(name_buf));
        strncpy(name_buf, name, sizeof(name_buf) - 1);
        outparam = name_buf;
        unsigned len = unsigned(strlen(name_buf)) + 1;
        if (size > len)
            size = len;
        break;
    }
    case FDSETDRVPRM: {
        // The kind's candidate list and native format index the format
        // table: entries outside it are refused.
        for (s16 t : inparam.dp.probe_list) {
            if (t < 0 || t > 31)
                return -EINVAL;
        }
        if (inparam.dp.native_type > 31)
            return -EINVAL;
        drive_params[drive] = inparam.dp;
        return 0;
    }
    case FDGETDRVPRM:
        outparam = &drive_params[drive];
        break;
    case FDPOLLDRVSTAT:
        if (lock_fdc(drive, true))
            return -EINTR;
        if (poll_drive(true, FD_RAW_NEED_DISK) == -EINTR)
            return -EINTR;
        process_fd_request();
        [[fallthrough]];
    case FDGETDRVSTAT:
        outparam = &drive_state[drive];
        break;
    case FDRESET:
        return user_reset_fdc(drive, int(param), true);
    case FDGETFDCSTAT:
        outparam = &fdc_state[FDC(drive)];
        break;
    case FDWERRORCLR:
        memset(&write_errors[drive], 0, sizeof(write_errors[drive]));
        return 0;
    case FDWERRORGET:
        outparam = &write_errors[drive];
        break;
    case FDRAWCMD:
        if (type)
            return -EINVAL;
        if (lock_fdc(drive, true))
            return -EINTR;
        set_floppy(MINOR(device));
        ret = raw_cmd_ioctl(int(cmd), uparam);
        if (ret == -EINTR)
            return -EINTR;
        process_fd_request();
        return ret;
    case FDTWADDLE:
        if (lock_fdc(drive, true))
            return -EINTR;
        twaddle();
        process_fd_request();
        return 0;
    default:
        return -EINVAL;
    }

    if (cmd & IOC_OUT)
        return copy_to_user(uparam, outparam, size) ? -EFAULT : 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Opening, closing, reading and writing.

// Gives back one open reference of the drive.
void floppy_put(int drive)
{
    if (drive_state[drive].open_count < 0)
        drive_state[drive].open_count = 0;
    else if (drive_state[drive].open_count)
        drive_state[drive].open_count--;
    else
        DPRINT("floppy_release with fd_ref == 0");
    floppy_release_irq_and_dma();
}

int floppy_release(inode* i, file* filp)
{
    if (filp && (filp->f_mode & (2 | 0x10)))
        fsync_dev(i->i_rdev);
    floppy_put(DRIVE(MINOR(i->i_rdev)));
    return 0;
}

char* allocate_track_buffer(int drive, int* kb)
{
    int try_kb = (drive_params[drive].cmos_type == 5 || drive_params[drive].cmos_type == 6) ? 64 : 32;
    char* tmp = fd_dma_mem_alloc(unsigned(try_kb) * 1024);
    if (!tmp) {
        try_kb >>= 1;
        if (try_kb >= 16)
            tmp = fd_dma_mem_alloc(unsigned(try_kb) * 1024);
    }
    if (!tmp && can_use_virtual_dma == 2) {
        printk("DMA memory shortage. Temporarily falling back on virtual DMA\n");
        tmp = fd_vdma_mem_alloc(unsigned(try_kb) * 1024);
    }
    *kb = try_kb;
    return tmp;
}

int floppy_open(inode* i, file* filp)
{
    if (!filp) {
        DPRINT("Weird, open called with filp=0\n");
        return -EIO;
    }
    int drive = DRIVE(MINOR(i->i_rdev));
    if (drive >= N_DRIVE || !(allowed_drive_mask & (1 << drive)) || fdc_state[FDC(drive)].version == FDC_NONE)
        return -ENXIO;
    floppy_drive_struct& drs = drive_state[drive];
    int old_dev = drs.open_minor;
    if (drs.open_count && old_dev != int(MINOR(i->i_rdev)))
        return -EBUSY;
    if (!drs.open_count && (drive_params[drive].drive_flags & FD_BROKEN_DCL)) {
        set_bit(FD_MEDIA_CHANGED_BIT, &drs.state_flags);
        set_bit(FD_RECHECK_BIT, &drs.state_flags);
    }
    if (drs.open_count == -1 || (drs.open_count && (filp->f_flags & O_EXCL)))
        return -EBUSY;
    if (floppy_grab_irq_and_dma())
        return -EBUSY;
    if (filp->f_flags & O_EXCL)
        drs.open_count = -1;
    else
        drs.open_count++;

    if (!floppy_track_buffer) {
        int kb;
        char* tmp = allocate_track_buffer(drive, &kb);
        if (!tmp) {
            DPRINT("Unable to allocate DMA memory\n");
            floppy_put(drive);
            return -ENXIO;
        }
        if (floppy_track_buffer) {
            fd_dma_mem_free(tmp, unsigned(kb) * 1024);
        } else {
            buffer_min = buffer_max = -1;
            floppy_track_buffer = tmp;
            max_buffer_sectors = kb;
        }
    }

    drs.open_minor = int(MINOR(i->i_rdev));
    if (old_dev != -1 && old_dev != int(MINOR(i->i_rdev))) {
        if (buffer_drive == drive)
            buffer_track = -1;
        invalidate_buffers(MKDEV(MAJOR_NR, unsigned(old_dev)));
    }

    // 0x08: ioctl permission, 0x10: opened for writing.
    if ((filp->f_mode & 2) || permission(i, 2) == 0)
        filp->f_mode |= 8;
    if (filp->f_mode & 2)
        filp->f_mode |= 0x10;

    if ((fdc_state[FDC(drive)].flags & FDC_RAW_MARK) == 1)
        fdc_state[FDC(drive)].flags = u8((fdc_state[FDC(drive)].flags & ~FDC_RAW_MARK) | 2);

    if (filp->f_flags & O_NONBLOCK)
        return 0;
    if (filp->f_mode & 3) {
        drs.last_check_time = 0;
        check_disk_change(i->i_rdev);
        if (test_bit(FD_MEDIA_CHANGED_BIT, &drs.state_flags)) {
            floppy_put(drive);
            return -ENXIO;
        }
    }
    if ((filp->f_mode & 2) && !test_bit(FD_WRITE_OK_BIT, &drs.state_flags)) {
        floppy_put(drive);
        return -EROFS;
    }
    return 0;
}

ssize_t floppy_read(file* filp, char* buf, size_t count, s64* ppos)
{
    kdev_t device = filp->f_dentry->d_inode->i_rdev;
    int drive = DRIVE(MINOR(device));
    check_disk_change(device);
    if (test_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags))
        return -ENXIO;
    return block_read(filp, buf, count, ppos);
}

ssize_t floppy_write(file* filp, const char* buf, size_t count, s64* ppos)
{
    kdev_t device = filp->f_dentry->d_inode->i_rdev;
    int drive = DRIVE(MINOR(device));
    floppy_drive_struct& drs = drive_state[drive];
    // So that a later change is noticed.
    if (!drs.max_block_seen)
        drs.max_block_seen = 1;
    check_disk_change(device);
    if (test_bit(FD_MEDIA_CHANGED_BIT, &drs.state_flags))
        return -ENXIO;
    if (!test_bit(FD_WRITE_OK_BIT, &drs.state_flags))
        return -EROFS;
    long block = long((*ppos + s64(count)) >> 9);
    if (block > drs.max_block_seen)
        drs.max_block_seen = s16(block);
    return block_write(filp, buf, count, ppos);
}

bool needs_revalidation(int drive, kdev_t dev)
{
    return test_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags) ||
           test_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags) || test_bit(drive, &fake_change) ||
           (!TYPE(MINOR(dev)) && !current_type[drive]);
}

int check_floppy_change(kdev_t dev)
{
    int drive = DRIVE(MINOR(dev));
    if (MAJOR(dev) != unsigned(MAJOR_NR)) {
        DPRINT("check_floppy_change: not a floppy\n");
        return 0;
    }
    if (test_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags) ||
        test_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags))
        return 1;
    if (long(jiffies - drive_state[drive].last_check_time) > long(drive_params[drive].check_interval)) {
        // A wait ended by a kill has handed the controller back itself.
        if (lock_fdc(drive, false) == 0 && poll_drive(false, 0) != -EINTR)
            process_fd_request();
    }
    return needs_revalidation(drive, dev) ? 1 : 0;
}

int floppy_revalidate(kdev_t dev)
{
    int drive = DRIVE(MINOR(dev));
    if (!needs_revalidation(drive, dev))
        return 0;
    if (usage_count == 0) {
        printk("VFS: revalidate called on non-open device.\n");
        return -EFAULT;
    }
    // Only a process being killed gives up the wait, and leaves the work to
    // the next opener.
    if (lock_fdc(drive, false))
        return 1;
    if (!needs_revalidation(drive, dev)) {
        process_fd_request();
        return 0;
    }
    int cf = test_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags) ||
             test_bit(FD_RECHECK_BIT, &drive_state[drive].state_flags);
    drive_state[drive].max_block_seen = 0;
    drive_state[drive].beyond_first_track = 0;
    if (buffer_drive == drive)
        buffer_track = -1;
    clear_bit(drive, &fake_change);
    clear_bit(FD_MEDIA_CHANGED_BIT, &drive_state[drive].state_flags);
    if (cf)
        drive_state[drive].media_generation++;
    if (!TYPE(MINOR(dev)) && !current_type[drive]) {
        // Reading block 0 lets the request path find the format.
        int size = floppy_blocksizes[MINOR(dev)];
        if (!size)
            size = 1024;
        buffer_head* bh = getblk(dev, 0, size);
        if (!bh) {
            process_fd_request();
            return 1;
        }
        if (!buffer_uptodate(bh))
            ll_rw_block(READ, 1, &bh);
        process_fd_request();
        wait_on_buffer(bh);
        brelse(bh);
        return 0;
    }
    if (cf && poll_drive(false, FD_RAW_NEED_DISK) == -EINTR)
        return 0;
    process_fd_request();
    return 0;
}

}  // namespace

file_operations floppy_fops = {
    nullptr,      floppy_read,    floppy_write,   nullptr,        nullptr,
    fd_ioctl,     nullptr,        floppy_open,    nullptr,        floppy_release,
    block_fsync,  nullptr,        check_floppy_change, floppy_revalidate, nullptr,
};

}  // namespace floppy
