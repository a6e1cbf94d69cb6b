// Boot options of the IDE family: hdX=..., ideN=... and idebus=..., which
// change the slot defaults before the probe runs.
#include <vemox/ide.h>
#include <vemox/kernel.h>
#include <vemox/string.h>
#include <vemox/init_entries.h>

namespace {

const char* const drive_keywords[] = {"none", "noprobe", "nowerr", "cdrom", "serialize",
                                      "autotune", "noautotune", "slow", "swapdata", "bswap",
                                      nullptr};
const char* const hwif_keywords[] = {"noprobe", "serialize", "autotune", "noautotune", "reset",
                                     "dma", "four", "qd6580", "ht6560b", "cmd640_vlb", "dtc2278",
                                     "umc8672", "ali14xx", "dc4030", nullptr};

// Does what "ideN=serialize" does.
void serialize_pair(int hw)
{
    ide_hwif* hwif = &ide_hwifs[hw];
    ide_hwif* mate = &ide_hwifs[hw ^ 1];
    hwif->mate = mate;
    mate->mate = hwif;
    hwif->serialized = mate->serialized = 1;
}

void bad_option() { printk(" -- BAD OPTION\n"); }

}  // namespace

extern "C" {

int stridx(const char* s, char c)
{
    const char* i = c ? strchr(s, c) : nullptr;
    return i ? int(i - s) : -1;
}

int match_parm(const char* s, const char* const* keywords, int* vals, int max_vals)
{
    static const char decimal[] = "0123456789";
    static const char hex[] = "0123456789abcdef";
    if (*s++ != '=')
        return 0;
    if (keywords) {
        for (int i = 0; keywords[i]; i++) {
            if (!strcmp(s, keywords[i]))
                return -(i + 1);
        }
    }
    int n = 0;
    for (; n < max_vals; n++) {
        int i = stridx(decimal, *s);
        if (i < 0)
            break;
        vals[n] = i;
        bool is_hex = i == 0 && s[1] == 'x';
        if (is_hex)
            s++;
        int base = is_hex ? 16 : 10;
        const char* digits = is_hex ? hex : decimal;
        while ((i = stridx(digits, *++s)) >= 0)
            vals[n] = vals[n] * base + i;
        if (*s == ',' || *s == ';')
            ++s;
    }
    return *s ? 0 : n;
}

}  // extern "C"

void ide_setup(char* s)
{
    int vals[3];
    printk("ide_setup: %s", s);
    init_ide_data();

    if (s[0] == 'h' && s[1] == 'd' && s[2] >= 'a' && s[2] <= 'l') {
        int letter = s[2] - 'a';
        ide_hwif* hwif = &ide_hwifs[letter / MAX_DRIVES];
        ide_drive* drive = &hwif->drives[letter % MAX_DRIVES];
        if (s[3] == '=' && !strncmp(s + 4, "ide-", 4)) {
            strncpy(drive->driver_req, s + 4, 9);
            drive->driver_req[9] = 0;
            printk("\n");
            return;
        }
        switch (match_parm(&s[3], drive_keywords, vals, 3)) {
        case -1:  // "none"
            drive->nobios = 1;
            [[fallthrough]];
        case -2:  // "noprobe"
            drive->noprobe = 1;
            break;
        case -3:  // "nowerr"
            drive->bad_wstat = BAD_R_STAT;
            hwif->noprobe = 0;
            break;
        case -4:  // "cdrom"
            drive->present = 1;
            drive->media = ide_cdrom;
            hwif->noprobe = 0;
            break;
        case -5:  // "serialize"
            printk(" -- USE \"ide%d=serialize\" INSTEAD", letter / MAX_DRIVES);
            serialize_pair(letter / MAX_DRIVES);
            break;
        case -6:
            drive->autotune = 1;
            break;
        case -7:
            drive->autotune = 2;
            break;
        case -8:
            drive->slow = 1;
            break;
        case -9:   // "swapdata"
        case -10:  // "bswap"
            drive->bswap = 1;
            break;
        case 3:
            drive->media = ide_disk;
            drive->cyl = drive->bios_cyl = u16(vals[0]);
            drive->head = drive->bios_head = u8(vals[1]);
            drive->sect = drive->bios_sect = u8(vals[2]);
            drive->present = 1;
            drive->forced_geom = 1;
            hwif->noprobe = 0;
            break;
        default:
            bad_option();
            return;
        }
        printk("\n");
        return;
    }

    if (!strncmp(s, "idebus=", 7)) {
        if (match_parm(&s[6], nullptr, vals, 1) != 1) {
            bad_option();
            return;
        }
        if (vals[0] >= 20 && vals[0] <= 66)
            idebus_parameter = vals[0];
        else
            printk(" -- BAD BUS SPEED! Expected value from 20 to 66");
        printk("\n");
        return;
    }

    if (s[0] == 'i' && s[1] == 'd' && s[2] == 'e' && s[3] >= '0' && s[3] <= '5' && s[4] == '=') {
        int hw = s[3] - '0';
        ide_hwif* hwif = &ide_hwifs[hw];
        int i = match_parm(&s[4], hwif_keywords, vals, 3);
        // Chipset choices and port lists may be given once per interface.
        if (i > 0 || i <= -7) {
            if (hwif->chipset != ide_unknown) {
                bad_option();
                return;
            }
            if (i <= -7) {
                if (hw != 0) {
                    printk("-- NOT SUPPORTED ON ide%d\n", hw);
                    return;
                }
                if (ide_hwifs[1].chipset != ide_unknown) {
                    bad_option();
                    return;
                }
            }
            printk("\n");
        }
        switch (i) {
        case -14: case -13: case -12: case -11: case -9: case -8: case -7:
            printk(" -- SUPPORT NOT CONFIGURED IN THIS KERNEL\n");
            return;
        case -10:  // "cmd640_vlb": look for the chip on the local bus too
            cmd640_vlb = 1;
            return;
        case -6:
            hwif->autodma = 1;
            break;
        case -5:
            hwif->reset = 1;
            break;
        case -4:
            hwif->drives[0].autotune = 2;
            hwif->drives[1].autotune = 2;
            break;
        case -3:
            hwif->drives[0].autotune = 1;
            hwif->drives[1].autotune = 1;
            break;
        case -2:
            serialize_pair(hw);
            break;
        case -1:
            hwif->noprobe = 1;
            break;
        case 1:
            vals[1] = vals[0] + 0x206;
            [[fallthrough]];
        case 2:
            vals[2] = 0;
            [[fallthrough]];
        case 3:
            for (int p = 0; p < 8; p++)
                hwif->io_ports[p] = u16(vals[0] + p);
            hwif->io_ports[IDE_CONTROL_OFFSET] = u16(vals[1]);
            hwif->irq = vals[2];
            hwif->noprobe = 0;
            hwif->chipset = ide_generic;
            return;
        default:
            bad_option();
            return;
        }
        printk("\n");
        return;
    }
    bad_option();
}
