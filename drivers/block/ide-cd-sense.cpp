// What an ATAPI CD-ROM's sense data mean: names of packet commands, sense
// keys and additional sense codes, and the kernel message that explains a
// failed command.
#include "ide-cd.h"
#include <vemox/kernel.h>
#include <vemox/string.h>

namespace {

struct opcode_text {
    u32 opcode;
    const char* text;
};

const opcode_text packet_command_texts[] = {
    {0x00, "Test Unit Ready"}, {0x03, "Request Sense"}, {0x04, "Format Unit"}, {0x12, "Inquiry"},
    {0x1b, "Start/Stop Unit"}, {0x1e, "Prevent/Allow Medium Removal"}, {0x23, "Read Format Capacities"},
    {0x25, "Read Cd/Dvd Capacity"}, {0x28, "Read 10"}, {0x2a, "Write 10"}, {0x2b, "Seek"},
    {0x2e, "Write and Verify 10"}, {0x2f, "Verify 10"}, {0x35, "Flush Cache"}, {0x42, "Read Subchannel"},
    {0x43, "Read Table of Contents"}, {0x44, "Read Header"}, {0x45, "Play Audio 10"},
    {0x46, "Get Configuration"}, {0x47, "Play Audio MSF"}, {0x48, "Play Audio TrackIndex"},
    {0x4a, "Get Event Status Notification"}, {0x4b, "Pause/Resume"}, {0x4e, "Stop Play/Scan"},
    {0x51, "Read Disc Info"}, {0x52, "Read Track Rzone Info"}, {0x53, "Reserve Rzone Track"},
    {0x54, "Send OPC"}, {0x55, "Mode Select 10"}, {0x58, "Repair Rzone Track"}, {0x5a, "Mode Sense 10"},
    {0x5b, "Close Track"}, {0xa1, "Blank"}, {0xa2, "Send Event"}, {0xa3, "Send Key"}, {0xa4, "Report Key"},
    {0xa6, "Load/Unload"}, {0xa7, "Set Read-ahead"}, {0xa8, "Read 12"}, {0xac, "Get Performance"},
    {0xad, "Read DVD Structure"}, {0xb6, "Set Streaming"}, {0xb9, "Read CD MSF"}, {0xba, "Scan"},
    {0xbb, "Set Speed"}, {0xbc, "Play CD"}, {0xbd, "Mechanism Status"}, {0xbe, "Read CD"},
    {0xbf, "Send DVD Structure"},
};
static_assert(sizeof(packet_command_texts) / sizeof(packet_command_texts[0]) == 49);

const char* const sense_key_texts[16] = {
    "No sense data", "Recovered error", "Not ready", "Medium error", "Hardware error", "Illegal request",
    "Unit attention", "Data protect", "(reserved)", "(reserved)", "(reserved)", "Aborted command",
    "(reserved)", "(reserved)", "Miscompare", "(reserved)",
};

struct sense_text {
    u32 key;  // sense key << 16 | code << 8 | qualifier; top byte 0xff: any key
    const char* text;
};

const sense_text sense_data_texts[] = {
    {0x000000, "No additional sense information"},
    {0x000011, "Play operation in progress"},
    {0x000012, "Play operation paused"},
    {0x000013, "Play operation successfully completed"},
    {0x000014, "Play operation stopped due to error"},
    {0x000015, "No current audio status to return"},
    {0x010c0a, "Write error - padding blocks added"},
    {0x011700, "Recovered data with no error correction applied"},
    {0x011701, "Recovered data with retries"},
    {0x011702, "Recovered data with positive head offset"},
    {0x011703, "Recovered data with negative head offset"},
    {0x011704, "Recovered data with retries and/or CIRC applied"},
    {0x011705, "Recovered data using previous sector ID"},
    {0x011800, "Recovered data with error correction applied"},
    {0x011801, "Recovered data with error correction and retries applied"},
    {0x011802, "Recovered data - the data was auto-reallocated"},
    {0x011803, "Recovered data with CIRC"},
    {0x011804, "Recovered data with L-EC"},
    {0x015d00, "Failure prediction threshold exceeded - Predicted logical unit failure"},
    {0x015d01, "Failure prediction threshold exceeded - Predicted media failure"},
    {0x015dff, "Failure prediction threshold exceeded - False"},
    {0x017301, "Power calibration area almost full"},
    {0x020400, "Logical unit not ready - cause not reportable"},
    // Yes, this is the message the drives' documents give.
    {0x020401, "Logical unit not ready - in progress [sic] of becoming ready"},
    {0x020402, "Logical unit not ready - initializing command required"},
    {0x020403, "Logical unit not ready - manual intervention required"},
    {0x020404, "Logical unit not ready - format in progress"},
    {0x020600, "No reference position found (media may be upside down)"},
    {0x023000, "Incompatible medium installed"},
    {0x023a00, "Medium not present"},
    {0x025300, "Media load or eject failed"},
    {0x025700, "Unable to recover table of contents"},
    {0x030300, "Peripheral device write fault"},
    {0x030301, "No write current"},
    {0x030302, "Excessive write errors"},
    {0x030c00, "Write error"},
    {0x030c01, "Write error - Recovered with auto reallocation"},
    {0x030c02, "Write error - auto reallocation failed"},
    {0x030c03, "Write error - recommend reassignment"},
    {0x030c04, "Compression check miscompare error"},
    {0x030c05, "Data expansion occurred during compress"},
    {0x030c06, "Block not compressible"},
    {0x030c07, "Write error - recovery needed"},
    {0x030c08, "Write error - recovery failed"},
    {0x030c09, "Write error - loss of streaming"},
    {0x031100, "Unrecovered read error"},
    {0x031106, "CIRC unrecovered error"},
    {0x033101, "Format command failed"},
    {0x033200, "No defect spare location available"},
    {0x033201, "Defect list update failure"},
    {0x035100, "Erase failure"},
    {0x037200, "Session fixation error"},
    {0x037201, "Session fixation error writing lead-in"},
    {0x037202, "Session fixation error writing lead-out"},
    {0x037300, "CD control error"},
    {0x037302, "Power calibration area is full"},
    {0x037303, "Power calibration area error"},
    {0x037304, "Program memory area / RMA update failure"},
    {0x037305, "Program memory area / RMA is full"},
    {0x037306, "Program memory area / RMA is (almost) full"},
    {0x040200, "No seek complete"},
    {0x040300, "Write fault"},
    {0x040900, "Track following error"},
    {0x040901, "Tracking servo failure"},
    {0x040902, "Focus servo failure"},
    {0x040903, "Spindle servo failure"},
    {0x041500, "Random positioning error"},
    {0x041501, "Mechanical positioning or changer error"},
    {0x041502, "Positioning error detected by read of medium"},
    {0x043c00, "Mechanical positioning or changer error"},
    {0x044000, "Diagnostic failure on component (ASCQ)"},
    {0x044400, "Internal CD/DVD logical unit failure"},
    {0x04b600, "Media load mechanism failed"},
    {0x051a00, "Parameter list length error"},
    {0x052000, "Invalid command operation code"},
    {0x052c00, "Command sequence error"},
    {0x052100, "Logical block address out of range"},
    {0x052102, "Invalid address for write"},
    {0x052400, "Invalid field in command packet"},
    {0x052600, "Invalid field in parameter list"},
    {0x052601, "Parameter not supported"},
    {0x052602, "Parameter value invalid"},
    {0x052700, "Write protected media"},
    {0x052c00, "Command sequence error"},
    {0x052c03, "Current program area is not empty"},
    {0x052c04, "Current program area is empty"},
    {0x053001, "Cannot read medium - unknown format"},
    {0x053002, "Cannot read medium - incompatible format"},
    {0x053900, "Saving parameters not supported"},
    {0x054e00, "Overlapped commands attempted"},
    {0x055302, "Medium removal prevented"},
    {0x055500, "System resource failure"},
    {0x056300, "End of user area encountered on this track"},
    {0x056400, "Illegal mode for this track or incompatible medium"},
    {0x056f00, "Command not valid for this medium: copy protection key exchange failure - authentication failure"},
    {0x056f01, "Copy protection key exchange failure - Key not present"},
    {0x056f02, "Copy protection key exchange failure - Key not established"},
    {0x056f03, "Read of scrambled sector without authentication"},
    {0x056f04, "Media region code is mismatched to logical unit"},
    {0x056f05, "Drive region must be permanent / region reset count error"},
    {0x057203, "Session fixation error - incomplete track in session"},
    {0x057204, "Empty or partially written reserved track"},
    {0x057205, "No more RZONE reservations are allowed"},
    {0x05bf00, "Loss of streaming"},
    {0x062800, "Not ready to ready transition, medium may have changed"},
    {0x062900, "Power on, reset or hardware reset occurred"},
    {0x062a00, "Parameters changed"},
    {0x062a01, "Mode parameters changed"},
    {0x062e00, "Insufficient time for operation"},
    {0x063f00, "Logical unit operating conditions have changed"},
    {0x063f01, "Microcode has been changed"},
    {0x065a00, "Operator request or state change input (unspecified)"},
    {0x065a01, "Operator medium removal request"},
    {0x0bb900, "Play operation aborted"},
    // Any sense key.
    {0xff0401, "Logical unit is in process of becoming ready"},
    {0xff0400, "Logical unit not ready, cause not reportable"},
    {0xff0402, "Logical unit not ready, initializing command required"},
    {0xff0403, "Logical unit not ready, manual intervention required"},
    {0xff0500, "Logical unit does not respond to selection"},
    {0xff0800, "Logical unit communication failure"},
    {0xff0802, "Logical unit communication parity error"},
    {0xff0801, "Logical unit communication time-out"},
    {0xff2500, "Logical unit not supported"},
    {0xff4c00, "Logical unit failed self-configuration"},
    {0xff3e00, "Logical unit has not self-configured yet"},
};
static_assert(sizeof(sense_data_texts) / sizeof(sense_data_texts[0]) == 125);

}  // namespace

const char* cdrom_packet_command_text(u8 opcode)
{
    for (auto& t : packet_command_texts)
        if (t.opcode == opcode)
            return t.text;
    return "(unknown command)";
}

const char* cdrom_sense_key_text(int key) { return sense_key_texts[key & 0x0f]; }

const char* cdrom_sense_data_text(int key, int asc, int ascq)
{
    u32 k = u32(key) << 16 | u32(asc) << 8 | u32(ascq);
    for (auto& t : sense_data_texts)
        if (t.key == k)
            return t.text;
    k = 0xff0000 | (k & 0xffff);
    for (auto& t : sense_data_texts)
        if (t.key == k)
            return t.text;
    return nullptr;
}

void cdrom_sense_explanation(char* buf, int size, int key, int asc, int ascq)
{
    if (asc == 0x40) {
        snprintf(buf, size_t(size), "Diagnostic failure on component 0x%02x", ascq);
        return;
    }
    // Qualifiers 0x80 to 0xdd are the maker's own.
    const char* text = cdrom_sense_data_text(key, asc, (ascq >= 0x80 && ascq <= 0xdd) ? 0 : ascq);
    if (!text)
        text = asc > 0x80 ? "(vendor-specific error)" : "(reserved error code)";
    snprintf(buf, size_t(size), "%s", text);
}

void cdrom_analyze_sense_data(ide_drive* drive, const idecd_packet* failed, const u8* sense)
{
    int key = sense[2] & 0x0f, asc = sense[12], ascq = sense[13];
    int error_code = sense[0] & 0x7f;
    if (key == NOT_READY || key == UNIT_ATTENTION) {
        cdrom_saw_media_change(drive);
        if (failed && (failed->c[0] == 0x00 || failed->c[0] == 0x42))
            return;
    }
    if (error_code == 0x70 && key == NOT_READY && ((asc == 0x3a && ascq == 0) || (asc == 4 && ascq == 1)))
        return;
    printk("ATAPI device %s:\n", drive->name);
    const char* kind = error_code == 0x70   ? "  Error: "
                       : error_code == 0x71 ? "  Deferred Error: "
                       : error_code == 0x7f ? "  Vendor-specific Error: "
                                            : "  Unknown Error Type: ";
    printk("%s%s -- (Sense key=0x%02x)\n", kind, cdrom_sense_key_text(key), key);
    char buf[128];
    cdrom_sense_explanation(buf, sizeof(buf), key, asc, ascq);
    printk("  %s -- (asc=0x%02x, ascq=0x%02x)\n", buf, asc, ascq);
    if (failed) {
        printk("  The failed \"%s\" packet command was: \n  \"", cdrom_packet_command_text(failed->c[0]));
        for (u8 b : failed->c)
            printk("%02x ", b);
        printk("\"\n");
    }
    bool sks_valid = sense[15] & 0x80;
    unsigned field = unsigned(sense[16]) << 8 | sense[17];
    if (key == NOT_READY && sks_valid)
        printk("  Command is %02d%% complete\n", int(field * 100 / 0xffff));
    if (key == ILLEGAL_REQUEST && sks_valid) {
        printk("  Error in %s byte %d", (sense[15] & 0x40) ? "command packet" : "command data", field);
        if (sense[15] & 0x40)
            printk(" bit %d", sense[15] & 0x07);
        printk("\n");
    }
}
