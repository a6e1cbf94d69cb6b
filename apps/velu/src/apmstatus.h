// The kernel's power-management status line: reading, parsing and the
// one-line description shown in the tool tip and the status box.
#pragma once

#include <QString>
#include <cstdint>

struct apmStatus {
    char driverVersion[12];     // at most 11 characters and the NUL
    int32_t biosMajor;
    int32_t biosMinor;
    uint32_t biosFlags;         // 0x02 32-bit interface, 0x08 disabled, 0x10 disengaged
    uint32_t acLineStatus;      // 0 off line, 1 on line, 2 backup, else unknown
    uint32_t batteryStatus;     // low byte: 0 high, 1 low, 2 critical, 3 charging, 0xff unknown
    uint32_t batteryFlag;       // 0xff unknown, else 0x80 = no system battery
    int32_t percentage;         // -1 unknown
    int32_t timeLeft;           // negative when unknown
    bool minutes;               // timeLeft is in minutes, else seconds
    uint8_t lastPercentage;     // owned by the icon renderer
    uint8_t lastBatteryStatus;
};

// The one process-wide status record.
apmStatus &currentAPMStatus();

// Where the status line is read from; "/proc/apm" unless configured.
void setAPMStatusPath(const QString &path);
QString apmStatusPath();

// Parses one status line into the record; fields after the first mismatch
// keep their previous values.
void parseAPMLine(apmStatus &status, const char *line);

// Reads the status line into the record; without a status file to read,
// the record goes back to "nothing known", as at program start.
void readAPMStatus();
int probeAPMSupport();
// What to tell the user about a probeAPMSupport answer; empty for 0.
QString apmSupportProblem(int probe);
int minutesLeft();
int secondsLeft();
QString statusText();

// The battery status byte as the rules and the renderer look at it.
inline unsigned batteryStatusByte(const apmStatus &s) { return s.batteryStatus & 0xff; }
