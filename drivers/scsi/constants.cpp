// The SCSI layer's words for what it prints: command names by opcode,
// status and sense-key names, additional-sense texts, SCSI message names,
// and the names of the host and driver bytes of the result word. All output
// goes to the kernel log in pieces without line ends unless stated.
#include <vemox/scsi.h>
#include <vemox/export.h>
#include <vemox/fs.h>
#include <vemox/kernel.h>
#include <vemox/string.h>

EXPORT_SYMBOL(print_command);
EXPORT_SYMBOL(print_status);
EXPORT_SYMBOL(print_sense);
EXPORT_SYMBOL(print_msg);
EXPORT_SYMBOL(print_Scsi_Cmnd);

namespace {

struct error_info {
    u8 code1, code2;
    const char* text;
};
struct error_range {
    u8 code1, lo, hi;
    const char* fmt;
};

// Group 2 has a 32nd entry: opcode 0x5f can be sent from user space and
// printed, and must not read past the table.
const char* const group_0[32] = {
    "Test Unit Ready",  // 0x00
    "Rezero Unit",  // 0x01
    "UNKNOWN",  // 0x02
    "Request Sense",  // 0x03
    "Format Unit",  // 0x04
    "Read Block Limits",  // 0x05
    "UNKNOWN",  // 0x06
    "Reasssign Blocks",  // 0x07
    "Read (6)",  // 0x08
    "UNKNOWN",  // 0x09
    "Write (6)",  // 0x0a
    "Seek (6)",  // 0x0b
    "UNKNOWN",  // 0x0c
    "UNKNOWN",  // 0x0d
    "UNKNOWN",  // 0x0e
    "Read Reverse",  // 0x0f
    "Write Filemarks",  // 0x10
    "Space",  // 0x11
    "Inquiry",  // 0x12
    "Verify",  // 0x13
    "Recover Buffered Data",  // 0x14
    "Mode Select",  // 0x15
    "Reserve",  // 0x16
    "Release",  // 0x17
    "Copy",  // 0x18
    "Erase",  // 0x19
    "Mode Sense",  // 0x1a
    "Start/Stop Unit",  // 0x1b
    "Receive Diagnostic",  // 0x1c
    "Send Diagnostic",  // 0x1d
    "Prevent/Allow Medium Removal",  // 0x1e
    "UNKNOWN",  // 0x1f
};
const char* const group_1[32] = {
    "UNKNOWN",  // 0x20
    "UNKNOWN",  // 0x21
    "UNKNOWN",  // 0x22
    "UNKNOWN",  // 0x23
    "Define window parameters",  // 0x24
    "Read Capacity",  // 0x25
    "UNKNOWN",  // 0x26
    "UNKNOWN",  // 0x27
    "Read (10)",  // 0x28
    "Read Generation",  // 0x29
    "Write (10)",  // 0x2a
    "Seek (10)",  // 0x2b
    "Erase",  // 0x2c
    "Read updated block",  // 0x2d
    "Write Verify",  // 0x2e
    "Verify",  // 0x2f
    "Search High",  // 0x30
    "Search Equal",  // 0x31
    "Search Low",  // 0x32
    "Set Limits",  // 0x33
    "Prefetch or Read Position",  // 0x34
    "Synchronize Cache",  // 0x35
    "Lock/Unlock Cache",  // 0x36
    "Read Defect Data",  // 0x37
    "Medium Scan",  // 0x38
    "Compare",  // 0x39
    "Copy Verify",  // 0x3a
    "Write Buffer",  // 0x3b
    "Read Buffer",  // 0x3c
    "Update Block",  // 0x3d
    "Read Long",  // 0x3e
    "Write Long",  // 0x3f
};
const char* const group_2[32] = {
    "Change Definition",  // 0x40
    "Write Same",  // 0x41
    "Read sub-channel",  // 0x42
    "Read TOC",  // 0x43
    "Read header",  // 0x44
    "Play audio (10)",  // 0x45
    "UNKNOWN",  // 0x46
    "Play audio msf",  // 0x47
    "Play audio track/index",  // 0x48
    "Play track relative (10)",  // 0x49
    "UNKNOWN",  // 0x4a
    "Pause/resume",  // 0x4b
    "Log Select",  // 0x4c
    "Log Sense",  // 0x4d
    "UNKNOWN",  // 0x4e
    "UNKNOWN",  // 0x4f
    "UNKNOWN",  // 0x50
    "UNKNOWN",  // 0x51
    "UNKNOWN",  // 0x52
    "UNKNOWN",  // 0x53
    "UNKNOWN",  // 0x54
    "Mode Select (10)",  // 0x55
    "UNKNOWN",  // 0x56
    "UNKNOWN",  // 0x57
    "UNKNOWN",  // 0x58
    "UNKNOWN",  // 0x59
    "Mode Sense (10)",  // 0x5a
    "UNKNOWN",  // 0x5b
    "UNKNOWN",  // 0x5c
    "UNKNOWN",  // 0x5d
    "UNKNOWN",  // 0x5e
    "UNKNOWN",  // 0x5f
};
const char* const group_5[32] = {
    "UNKNOWN",  // 0xa0
    "UNKNOWN",  // 0xa1
    "UNKNOWN",  // 0xa2
    "UNKNOWN",  // 0xa3
    "UNKNOWN",  // 0xa4
    "Move medium/play audio(12)",  // 0xa5
    "Exchange medium",  // 0xa6
    "UNKNOWN",  // 0xa7
    "Read(12)",  // 0xa8
    "Play track relative(12)",  // 0xa9
    "Write(12)",  // 0xaa
    "UNKNOWN",  // 0xab
    "Erase(12)",  // 0xac
    "UNKNOWN",  // 0xad
    "Write and verify(12)",  // 0xae
    "Verify(12)",  // 0xaf
    "Search data high(12)",  // 0xb0
    "Search data equal(12)",  // 0xb1
    "Search data low(12)",  // 0xb2
    "Set limits(12)",  // 0xb3
    "UNKNOWN",  // 0xb4
    "Request volume element address",  // 0xb5
    "Send volume tag",  // 0xb6
    "Read defect data(12)",  // 0xb7
    "Read element status",  // 0xb8
    "UNKNOWN",  // 0xb9
    "UNKNOWN",  // 0xba
    "UNKNOWN",  // 0xbb
    "UNKNOWN",  // 0xbc
    "UNKNOWN",  // 0xbd
    "UNKNOWN",  // 0xbe
    "UNKNOWN",  // 0xbf
};
// 184 rows
const error_info additional[] = {
    {0x00, 0x01, "Filemark detected"},
    {0x00, 0x02, "End-of-partition/medium detected"},
    {0x00, 0x03, "Setmark detected"},
    {0x00, 0x04, "Beginning-of-partition/medium detected"},
    {0x00, 0x05, "End-of-data detected"},
    {0x00, 0x06, "I/O process terminated"},
    {0x00, 0x11, "Audio play operation in progress"},
    {0x00, 0x12, "Audio play operation paused"},
    {0x00, 0x13, "Audio play operation successfully completed"},
    {0x00, 0x14, "Audio play operation stopped due to error"},
    {0x00, 0x15, "No current audio status to return"},
    {0x01, 0x00, "No index/sector signal"},
    {0x02, 0x00, "No seek complete"},
    {0x03, 0x00, "Peripheral device write fault"},
    {0x03, 0x01, "No write current"},
    {0x03, 0x02, "Excessive write errors"},
    {0x04, 0x00, "Logical unit not ready, cause not reportable"},
    {0x04, 0x01, "Logical unit is in process of becoming ready"},
    {0x04, 0x02, "Logical unit not ready, initializing command required"},
    {0x04, 0x03, "Logical unit not ready, manual intervention required"},
    {0x04, 0x04, "Logical unit not ready, format in progress"},
    {0x05, 0x00, "Logical unit does not respond to selection"},
    {0x06, 0x00, "No reference position found"},
    {0x07, 0x00, "Multiple peripheral devices selected"},
    {0x08, 0x00, "Logical unit communication failure"},
    {0x08, 0x01, "Logical unit communication time-out"},
    {0x08, 0x02, "Logical unit communication parity error"},
    {0x09, 0x00, "Track following error"},
    {0x09, 0x01, "Tracking servo failure"},
    {0x09, 0x02, "Focus servo failure"},
    {0x09, 0x03, "Spindle servo failure"},
    {0x0a, 0x00, "Error log overflow"},
    {0x0c, 0x00, "Write error"},
    {0x0c, 0x01, "Write error recovered with auto reallocation"},
    {0x0c, 0x02, "Write error - auto reallocation failed"},
    {0x10, 0x00, "Id crc or ecc error"},
    {0x11, 0x00, "Unrecovered read error"},
    {0x11, 0x01, "Read retries exhausted"},
    {0x11, 0x02, "Error too long to correct"},
    {0x11, 0x03, "Multiple read errors"},
    {0x11, 0x04, "Unrecovered read error - auto reallocate failed"},
    {0x11, 0x05, "L-ec uncorrectable error"},
    {0x11, 0x06, "Circ unrecovered error"},
    {0x11, 0x07, "Data resynchronization error"},
    {0x11, 0x08, "Incomplete block read"},
    {0x11, 0x09, "No gap found"},
    {0x11, 0x0a, "Miscorrected error"},
    {0x11, 0x0b, "Unrecovered read error - recommend reassignment"},
    {0x11, 0x0c, "Unrecovered read error - recommend rewrite the data"},
    {0x12, 0x00, "Address mark not found for id field"},
    {0x13, 0x00, "Address mark not found for data field"},
    {0x14, 0x00, "Recorded entity not found"},
    {0x14, 0x01, "Record not found"},
    {0x14, 0x02, "Filemark or setmark not found"},
    {0x14, 0x03, "End-of-data not found"},
    {0x14, 0x04, "Block sequence error"},
    {0x15, 0x00, "Random positioning error"},
    {0x15, 0x01, "Mechanical positioning error"},
    {0x15, 0x02, "Positioning error detected by read of medium"},
    {0x16, 0x00, "Data synchronization mark error"},
    {0x17, 0x00, "Recovered data with no error correction applied"},
    {0x17, 0x01, "Recovered data with retries"},
    {0x17, 0x02, "Recovered data with positive head offset"},
    {0x17, 0x03, "Recovered data with negative head offset"},
    {0x17, 0x04, "Recovered data with retries and/or circ applied"},
    {0x17, 0x05, "Recovered data using previous sector id"},
    {0x17, 0x06, "Recovered data without ecc - data auto-reallocated"},
    {0x17, 0x07, "Recovered data without ecc - recommend reassignment"},
    {0x18, 0x00, "Recovered data with error correction applied"},
    {0x18, 0x01, "Recovered data with error correction and retries applied"},
    {0x18, 0x02, "Recovered data - data auto-reallocated"},
    {0x18, 0x03, "Recovered data with circ"},
    {0x18, 0x04, "Recovered data with lec"},
    {0x18, 0x05, "Recovered data - recommend reassignment"},
    {0x19, 0x00, "Defect list error"},
    {0x19, 0x01, "Defect list not available"},
    {0x19, 0x02, "Defect list error in primary list"},
    {0x19, 0x03, "Defect list error in grown list"},
    {0x1a, 0x00, "Parameter list length error"},
    {0x1b, 0x00, "Synchronous data transfer error"},
    {0x1c, 0x00, "Defect list not found"},
    {0x1c, 0x01, "Primary defect list not found"},
    {0x1c, 0x02, "Grown defect list not found"},
    {0x1d, 0x00, "Miscompare during verify operation"},
    {0x1e, 0x00, "Recovered id with ecc correction"},
    {0x20, 0x00, "Invalid command operation code"},
    {0x21, 0x00, "Logical block address out of range"},
    {0x21, 0x01, "Invalid element address"},
    {0x22, 0x00, "Illegal function (should use 20 00, 24 00, or 26 00)"},
    {0x24, 0x00, "Invalid field in cdb"},
    {0x25, 0x00, "Logical unit not supported"},
    {0x26, 0x00, "Invalid field in parameter list"},
    {0x26, 0x01, "Parameter not supported"},
    {0x26, 0x02, "Parameter value invalid"},
    {0x26, 0x03, "Threshold parameters not supported"},
    {0x27, 0x00, "Write protected"},
    {0x28, 0x00, "Not ready to ready transition (medium may have changed)"},
    {0x28, 0x01, "Import or export element accessed"},
    {0x29, 0x00, "Power on, reset, or bus device reset occurred"},
    {0x2a, 0x00, "Parameters changed"},
    {0x2a, 0x01, "Mode parameters changed"},
    {0x2a, 0x02, "Log parameters changed"},
    {0x2b, 0x00, "Copy cannot execute since host cannot disconnect"},
    {0x2c, 0x00, "Command sequence error"},
    {0x2c, 0x01, "Too many windows specified"},
    {0x2c, 0x02, "Invalid combination of windows specified"},
    {0x2d, 0x00, "Overwrite error on update in place"},
    {0x2f, 0x00, "Commands cleared by another initiator"},
    {0x30, 0x00, "Incompatible medium installed"},
    {0x30, 0x01, "Cannot read medium - unknown format"},
    {0x30, 0x02, "Cannot read medium - incompatible format"},
    {0x30, 0x03, "Cleaning cartridge installed"},
    {0x31, 0x00, "Medium format corrupted"},
    {0x31, 0x01, "Format command failed"},
    {0x32, 0x00, "No defect spare location available"},
    {0x32, 0x01, "Defect list update failure"},
    {0x33, 0x00, "Tape length error"},
    {0x36, 0x00, "Ribbon, ink, or toner failure"},
    {0x37, 0x00, "Rounded parameter"},
    {0x39, 0x00, "Saving parameters not supported"},
    {0x3a, 0x00, "Medium not present"},
    {0x3b, 0x00, "Sequential positioning error"},
    {0x3b, 0x01, "Tape position error at beginning-of-medium"},
    {0x3b, 0x02, "Tape position error at end-of-medium"},
    {0x3b, 0x03, "Tape or electronic vertical forms unit not ready"},
    {0x3b, 0x04, "Slew failure"},
    {0x3b, 0x05, "Paper jam"},
    {0x3b, 0x06, "Failed to sense top-of-form"},
    {0x3b, 0x07, "Failed to sense bottom-of-form"},
    {0x3b, 0x08, "Reposition error"},
    {0x3b, 0x09, "Read past end of medium"},
    {0x3b, 0x0a, "Read past beginning of medium"},
    {0x3b, 0x0b, "Position past end of medium"},
    {0x3b, 0x0c, "Position past beginning of medium"},
    {0x3b, 0x0d, "Medium destination element full"},
    {0x3b, 0x0e, "Medium source element empty"},
    {0x3d, 0x00, "Invalid bits in identify message"},
    {0x3e, 0x00, "Logical unit has not self-configured yet"},
    {0x3f, 0x00, "Target operating conditions have changed"},
    {0x3f, 0x01, "Microcode has been changed"},
    {0x3f, 0x02, "Changed operating definition"},
    {0x3f, 0x03, "Inquiry data has changed"},
    {0x43, 0x00, "Message error"},
    {0x44, 0x00, "Internal target failure"},
    {0x45, 0x00, "Select or reselect failure"},
    {0x46, 0x00, "Unsuccessful soft reset"},
    {0x47, 0x00, "Scsi parity error"},
    {0x48, 0x00, "Initiator detected error message received"},
    {0x49, 0x00, "Invalid message error"},
    {0x4a, 0x00, "Command phase error"},
    {0x4b, 0x00, "Data phase error"},
    {0x4c, 0x00, "Logical unit failed self-configuration"},
    {0x4e, 0x00, "Overlapped commands attempted"},
    {0x50, 0x00, "Write append error"},
    {0x50, 0x01, "Write append position error"},
    {0x50, 0x02, "Position error related to timing"},
    {0x51, 0x00, "Erase failure"},
    {0x52, 0x00, "Cartridge fault"},
    {0x53, 0x00, "Media load or eject failed"},
    {0x53, 0x01, "Unload tape failure"},
    {0x53, 0x02, "Medium removal prevented"},
    {0x54, 0x00, "Scsi to host system interface failure"},
    {0x55, 0x00, "System resource failure"},
    {0x57, 0x00, "Unable to recover table-of-contents"},
    {0x58, 0x00, "Generation does not exist"},
    {0x59, 0x00, "Updated block read"},
    {0x5a, 0x00, "Operator request or state change input (unspecified)"},
    {0x5a, 0x01, "Operator medium removal request"},
    {0x5a, 0x02, "Operator selected write protect"},
    {0x5a, 0x03, "Operator selected write permit"},
    {0x5b, 0x00, "Log exception"},
    {0x5b, 0x01, "Threshold condition met"},
    {0x5b, 0x02, "Log counter at maximum"},
    {0x5b, 0x03, "Log list codes exhausted"},
    {0x5c, 0x00, "Rpl status change"},
    {0x5c, 0x01, "Spindles synchronized"},
    {0x5c, 0x02, "Spindles not synchronized"},
    {0x60, 0x00, "Lamp failure"},
    {0x61, 0x00, "Video acquisition error"},
    {0x61, 0x01, "Unable to acquire video"},
    {0x61, 0x02, "Out of focus"},
    {0x62, 0x00, "Scan head positioning error"},
    {0x63, 0x00, "End of user area encountered on this track"},
    {0x64, 0x00, "Illegal mode for this track"},
    {0, 0, nullptr},
};

const error_range ranges[] = {
    {0x40, 0x00, 0x7f, "Ram failure (%x)"},
    {0x40, 0x80, 0xff, "Diagnostic failure on component (%x)"},
    {0x41, 0x00, 0xff, "Data path failure (%x)"},
    {0x42, 0x00, 0xff, "Power-on or self-test failure (%x)"},
    {0, 0, 0, nullptr},
};

const char* const statuses[32] = {
    "Good", "Check Condition", "Condition Met", "UNKNOWN", "Busy", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "Intermediate", "UNKNOWN", "Intermediate-Condition Met", "UNKNOWN",
    "Reservation Conflict", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "Command Terminated",
    "UNKNOWN", "UNKNOWN", "Queue Full", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN",
};

const char* const snstext[16] = {
    "None", "Recovered Error", "Not Ready", "Medium Error", "Hardware Error", "Illegal Request",
    "Unit Attention", "Data Protect", "Blank Check", "Key=9", "Copy Aborted",
    "Aborted Command", "Equal", "Volume Overflow", "Miscompare", "Key=15",
};

const char* const one_byte_msgs[17] = {
    "Command Complete", nullptr, "Save Pointers", "Restore Pointers", "Disconnect",
    "Initiator Error", "Abort", "Message Reject", "Nop", "Message Parity Error",
    "Linked Command Complete", "Linked Command Complete w/flag", "Bus device reset", "Abort Tag",
    "Clear Queue", "Initiate Recovery", "Release Recovery",
};
const char* const two_byte_msgs[4] = {
    "Simple Queue Tag", "Head of Queue Tag", "Ordered Queue Tag", "Ignore Wide Residue",
};
const char* const extended_msgs[4] = {
    "Modify Data Pointer", "Synchronous Data Transfer Request", "SCSI-I Extended Identify",
    "Wide Data Transfer Request",
};

const char* const hostbyte_table[] = {
    "DID_OK", "DID_NO_CONNECT", "DID_BUS_BUSY", "DID_TIME_OUT", "DID_BAD_TARGET", "DID_ABORT",
    "DID_PARITY", "DID_ERROR", "DID_RESET", "DID_BAD_INTR", "DID_PASSTHROUGH",
    "DID_SOFT_ERROR", nullptr,
};
const char* const driverbyte_table[] = {
    "DRIVER_OK", "DRIVER_BUSY", "DRIVER_SOFT", "DRIVER_MEDIA", "DRIVER_ERROR",
    "DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD", nullptr,
};
const char* const driversuggest_table[] = {
    "SUGGEST_OK", "SUGGEST_RETRY", "SUGGEST_ABORT", "SUGGEST_REMAP", "SUGGEST_DIE",
    "UNKNOWN", "UNKNOWN", "UNKNOWN", "SUGGEST_SENSE", nullptr,
};

template <unsigned N>
constexpr int count_names(const char* const (&t)[N])
{
    int n = 0;
    while (t[n])
        n++;
    return n;
}

const char* const* const groups[8] = {group_0, group_1, group_2, nullptr,
                                      nullptr, group_5, nullptr, nullptr};

}  // namespace

void print_opcode(int opcode)
{
    int g = (opcode >> 5) & 7;
    const char* const* table = groups[g];
    if (!table) {
        printk("%s(0x%02x) ", g == 3 || g == 4 ? "RESERVED" : "VENDOR SPECIFIC", opcode);
        return;
    }
    const char* name = table[opcode & 0x1f];
    if (name[0] == 'U' && !strcmp(name, "UNKNOWN"))
        printk("%s(0x%02x) ", name, opcode);
    else
        printk("%s ", name);
}

void print_command(const u8* command)
{
    print_opcode(command[0]);
    int len = scsi_command_size[(command[0] >> 5) & 7];
    for (int i = 1; i < len; i++)
        printk("%02x ", command[i]);
    printk("\n");
}

void print_status(int status)
{
    printk("%s ", statuses[(status >> 1) & 0x1f]);
}

void print_sense(const char* devclass, Scsi_Cmnd* c)
{
    const u8* s = c->sense_buffer;
    const char* dev = kdevname(c->request.rq_dev);
    if (((s[0] >> 4) & 7) == 7) {
        if (!(s[0] & 0x80))
            printk("[valid=0] ");
        printk("Info fld=0x%x, ", unsigned(s[3]) << 24 | unsigned(s[4]) << 16 |
                                      unsigned(s[5]) << 8 | s[6]);
        if (s[2] & 0x80)
            printk("FMK ");
        if (s[2] & 0x40)
            printk("EOM ");
        if (s[2] & 0x20)
            printk("ILI ");
        int kind = s[0] & 0xf;
        printk("%s ", kind == 0 ? "Current" : kind == 1 ? "Deferred" : "Invalid");
        printk("%s%s: sense key %s\n", devclass, dev, snstext[s[2] & 0xf]);
        if (s[7] >= 6 && (s[12] || s[13])) {
            for (const error_info* e = additional; e->text; e++)
                if (e->code1 == s[12] && e->code2 == s[13])
                    printk("Additional sense indicates %s\n", e->text);
            for (const error_range* r = ranges; r->fmt; r++) {
                if (r->code1 == s[12] && r->lo <= s[13] && s[13] <= r->hi) {
                    printk("Additional sense indicates ");
                    printk(r->fmt, s[13]);
                    printk("\n");
                }
            }
        }
        return;
    }
    if (s[0] > 14)
        printk("%s%s: sns = %2x %2x\n", devclass, dev, s[0], s[2]);
    else
        printk("%s%s: old sense key %s\n", devclass, dev, snstext[s[0] & 0xf]);
    printk("Non-extended sense class %d code 0x%0x ", (s[0] >> 4) & 7, s[0] & 0xf);
}

int print_msg(const u8* msg)
{
    if (msg[0] == 0x01) {
        int len = msg[1] + 2;
        if (msg[2] < 4)
            printk("%s ", extended_msgs[msg[2]]);
        else
            printk("Extended Message, reserved code (0x%02x) ", msg[2]);
        switch (msg[2]) {
        case 0:
            printk("pointer = %d", int(u32(msg[3]) << 24 | u32(msg[4]) << 16 | u32(msg[5]) << 8 |
                                       msg[6]));
            break;
        case 1:
            printk("period = %d ns, offset = %d", msg[3] * 4, msg[4]);
            break;
        case 3:
            printk("width = 2^%d bytes", msg[3]);
            break;
        default:
            for (int i = 2; i < len; i++)
                printk("%02x ", msg[i]);
            break;
        }
        return len;
    }
    if (msg[0] & 0x80) {
        printk("Identify disconnect %sallowed %s %d ", msg[0] & 0x40 ? "" : "not ",
               msg[0] & 0x20 ? "target routine" : "lun", msg[0] & 0x7);
        return 1;
    }
    if (msg[0] <= 0x10) {
        printk("%s", one_byte_msgs[msg[0]]);
        return 1;
    }
    if (msg[0] <= 0x1e) {
        printk("reserved (%02x) ", msg[0]);
        return 1;
    }
    if (msg[0] <= 0x2f) {
        if (msg[0] >= 0x20 && msg[0] <= 0x23)
            printk("%s %02x ", two_byte_msgs[msg[0] - 0x20], msg[1]);
        else
            printk("reserved two byte (%02x %02x) ", msg[0], msg[1]);
        return 2;
    }
    printk("RESERVED");
    return 0;
}

void print_Scsi_Cmnd(Scsi_Cmnd* c)
{
    printk("scsi%d : destination target %d, lun %d\n", c->host->host_no, c->target, c->lun);
    printk("        command = ");
    print_command(c->cmnd);
}

void print_hostbyte(int result)
{
    constexpr int n = count_names(hostbyte_table);
    int hb = host_byte(result);
    printk("Hostbyte=0x%02x", hb);
    if (hb >= n)
        printk("is invalid ");
    else
        printk("(%s) ", hostbyte_table[hb]);
}

void print_driverbyte(int result)
{
    constexpr int nd = count_names(driverbyte_table);
    constexpr int ns = count_names(driversuggest_table);
    int code = (result >> 24) & 0xf;
    int sugg = (unsigned(result) >> 28) & 0xf;
    printk("Driverbyte=0x%02x", driver_byte(result));
    printk("(%s,%s) ", code < nd ? driverbyte_table[code] : "invalid",
           sugg < ns ? driversuggest_table[sugg] : "invalid");
}
