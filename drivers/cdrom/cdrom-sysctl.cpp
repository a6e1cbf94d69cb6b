// /proc/sys/dev/cdrom: the "info" table of every registered drive and the
// option files that set the layer-wide defaults.
#include <vemox/cdrom.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/proc_fs.h>
#include <vemox/string.h>
#include <vemox/sysctl.h>
#include <stdarg.h>

namespace {

constexpr int CDROM_STR_SIZE = 1000;

struct cdrom_sysctl_settings_t {
    char info[CDROM_STR_SIZE];
    int autoclose;
    int autoeject;
    int debug;
    int lock;
    int check;
} cdrom_sysctl_settings;

// Appends to a fixed area; what does not fit is dropped, never written
// past the end.
struct text_area {
    char* buf;
    int size;
    int pos;
    void add(const char* fmt, ...) __printf(2, 3)
    {
        if (pos >= size - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + pos, size_t(size - pos), fmt, ap);
        va_end(ap);
        pos = (n < 0 || pos + n >= size) ? size - 1 : pos + n;
    }
};

struct capability_row {
    const char* label;
    int bit;
};
constexpr capability_row capability_rows[] = {
    {"\nCan close tray:\t", CDC_CLOSE_TRAY},
    {"\nCan open tray:\t", CDC_OPEN_TRAY},
    {"\nCan lock tray:\t", CDC_LOCK},
    {"\nCan change speed:", CDC_SELECT_SPEED},
    {"\nCan select disk:", CDC_SELECT_DISC},
    {"\nCan read multisession:", CDC_MULTI_SESSION},
    {"\nCan read MCN:\t", CDC_MCN},
    {"\nReports media changed:", CDC_MEDIA_CHANGED},
    {"\nCan play audio:\t", CDC_PLAY_AUDIO},
    {"\nCan write CD-R:\t", CDC_CD_R},
    {"\nCan write CD-RW:", CDC_CD_RW},
    {"\nCan read DVD:\t", CDC_DVD},
    {"\nCan write DVD-R:", CDC_DVD_R},
    {"\nCan write DVD-RAM:", CDC_DVD_RAM},
};

}  // namespace

int cdrom_sysctl_info(ctl_table* ctl, int write, file* filp, void* buffer, size_t* lenp)
{
    if (!*lenp || (filp->f_pos && !write)) {
        *lenp = 0;
        return 0;
    }
    cdrom_sysctl_info_text(cdrom_sysctl_settings.info, CDROM_STR_SIZE);
    return proc_dostring(ctl, write, filp, buffer, lenp);
}

int cdrom_sysctl_handler(ctl_table* ctl, int write, file* filp, void* buffer, size_t* lenp)
{
    int* valp = static_cast<int*>(ctl->data);
    int old = *valp;
    int ret = proc_dointvec(ctl, write, filp, buffer, lenp);
    if (!write || *valp == old)
        return ret;
    *valp = *valp ? 1 : 0;
    cdrom_sysctl_settings_t& s = cdrom_sysctl_settings;
    if (valp == &s.autoclose)
        cdrom_autoclose = s.autoclose;
    else if (valp == &s.autoeject)
        cdrom_autoeject = s.autoeject;
    else if (valp == &s.debug)
        cdrom_debug = s.debug;
    else if (valp == &s.lock)
        cdrom_lockdoor = s.lock;
    else if (valp == &s.check)
        cdrom_check_media_type = s.check;
    cdrom_update_settings();
    return ret;
}

ctl_table cdrom_table[] = {
    {1, "info", cdrom_sysctl_settings.info, CDROM_STR_SIZE, 0444, nullptr, cdrom_sysctl_info, nullptr, nullptr,
     nullptr, nullptr},
    {2, "autoclose", &cdrom_sysctl_settings.autoclose, sizeof(int), 0644, nullptr, cdrom_sysctl_handler, nullptr,
     nullptr, nullptr, nullptr},
    {3, "autoeject", &cdrom_sysctl_settings.autoeject, sizeof(int), 0644, nullptr, cdrom_sysctl_handler, nullptr,
     nullptr, nullptr, nullptr},
    {4, "debug", &cdrom_sysctl_settings.debug, sizeof(int), 0644, nullptr, cdrom_sysctl_handler, nullptr, nullptr,
     nullptr, nullptr},
    {5, "lock", &cdrom_sysctl_settings.lock, sizeof(int), 0644, nullptr, cdrom_sysctl_handler, nullptr, nullptr,
     nullptr, nullptr},
    {6, "check_media", &cdrom_sysctl_settings.check, sizeof(int), 0644, nullptr, cdrom_sysctl_handler, nullptr,
     nullptr, nullptr, nullptr},
    {},
};

namespace {

ctl_table cdrom_cdrom_table[] = {
    {1, "cdrom", nullptr, 0, 0555, cdrom_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

ctl_table cdrom_root_table[] = {
    {7, "dev", nullptr, 0, 0555, cdrom_cdrom_table, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

ctl_table_header* cdrom_sysctl_header;

// The /proc directory of the drives keeps nothing alive in this build.
void cdrom_procfs_modcount(inode*, int) {}

void update_option(cdrom_device* cdi, int setting, int capability, int option)
{
    if (setting == 1 && cdrom_can(cdi, capability))
        cdi->options |= unsigned(option);
    else if (setting == 0)
        cdi->options &= ~unsigned(option);
}

}  // namespace

int cdrom_sysctl_info_text(char* buf, int size)
{
    text_area t{buf, size, 0};
    buf[0] = 0;
    t.add("CD-ROM information, Id: cdrom 3.10 2000/06/10\n");
    t.add("\ndrive name:\t");
    for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next)
        t.add("\t%s", cdi->name);
    t.add("\ndrive speed:\t");
    for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next)
        t.add("\t%d", cdi->speed);
    t.add("\ndrive # of slots:");
    for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next)
        t.add("\t%d", cdi->capacity);
    for (auto& row : capability_rows) {
        t.add("%s", row.label);
        for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next)
            t.add("\t%d", cdrom_can(cdi, row.bit) ? 1 : 0);
    }
    t.add("\n\n");
    return t.pos;
}

void cdrom_sysctl_register()
{
    static bool registered = false;
    if (registered)
        return;
    cdrom_sysctl_header = register_sysctl_table(cdrom_root_table, 1);
    if (cdrom_root_table->child && cdrom_root_table->child->de)
        cdrom_root_table->child->de->fill_inode = cdrom_procfs_modcount;
    cdrom_sysctl_settings.autoclose = cdrom_autoclose;
    cdrom_sysctl_settings.autoeject = cdrom_autoeject;
    cdrom_sysctl_settings.debug = cdrom_debug;
    cdrom_sysctl_settings.lock = cdrom_lockdoor;
    cdrom_sysctl_settings.check = cdrom_check_media_type;
    registered = true;
}

void cdrom_update_settings()
{
    for (cdrom_device* cdi = topCdromPtr; cdi; cdi = cdi->next) {
        update_option(cdi, cdrom_autoclose, CDC_CLOSE_TRAY, CDO_AUTO_CLOSE);
        update_option(cdi, cdrom_autoeject, CDC_OPEN_TRAY, CDO_AUTO_EJECT);
        update_option(cdi, cdrom_lockdoor, CDC_LOCK, CDO_LOCK);
        if (cdrom_check_media_type == 1)
            cdi->options |= CDO_CHECK_TYPE;
        else if (cdrom_check_media_type == 0)
            cdi->options &= ~unsigned(CDO_CHECK_TYPE);
    }
}
