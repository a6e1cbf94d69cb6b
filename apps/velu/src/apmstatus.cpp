#include "apmstatus.h"

#include <KLocalizedString>
#include <QFile>

#include <cstdio>
#include <cstring>

namespace {
// Nothing known until the first line is read.
constexpr apmStatus noStatus = {{0}, 0, 0, 0, 0xff, 0xff, 0xff, -1, -1, false, 0, 0};
apmStatus status = noStatus;
constexpr char defaultStatusPath[] = "/proc/apm";
QString statusPath = QLatin1String(defaultStatusPath);

// The kernel writes one short line; anything past this is cut off.
constexpr int lineLimit = 62;
}

apmStatus &currentAPMStatus() { return status; }

void setAPMStatusPath(const QString &path) { statusPath = path; }
QString apmStatusPath() { return statusPath; }

void parseAPMLine(apmStatus &s, const char *line)
{
    char unit[16] = {0};
    unsigned flags = s.biosFlags, ac = s.acLineStatus, bat = s.batteryStatus, bflag = s.batteryFlag;
    int major = s.biosMajor, minor = s.biosMinor, percent = s.percentage, left = s.timeLeft;
    char version[12];
    std::memcpy(version, s.driverVersion, sizeof version);

    int n = std::sscanf(line, "%11s %d.%d %x %x %x %x %d%% %d %15s",
                        version, &major, &minor, &flags, &ac, &bat, &bflag, &percent, &left, unit);
    // Only the conversions that matched are taken over, in order.
    if (n >= 1) std::memcpy(s.driverVersion, version, sizeof version);
    if (n >= 2) s.biosMajor = major;
    if (n >= 3) s.biosMinor = minor;
    if (n >= 4) s.biosFlags = flags;
    if (n >= 5) s.acLineStatus = ac;
    if (n >= 6) s.batteryStatus = bat;
    if (n >= 7) s.batteryFlag = bflag;
    if (n >= 8) s.percentage = percent;
    if (n >= 9) s.timeLeft = left;
    if (n >= 10) s.minutes = unit[0] == 'm';
    // "?" is the kernel's unit for a time it does not know.
    if (n >= 10 && unit[0] == '?') s.timeLeft = -1;

    // Old BIOSes report a state but no percentage: estimate one from the state.
    const unsigned statusByte = batteryStatusByte(s);
    if (s.percentage == -1 && statusByte != 0xff)
        s.percentage = (3 - static_cast<int8_t>(statusByte)) * 25;
}

void readAPMStatus()
{
    QFile file(statusPath);
    if (!file.open(QIODevice::ReadOnly)) {
        // The file is gone (the driver was unloaded, the configured file
        // removed): the last line read no longer describes the machine, so
        // nothing is known again, as before the first read. What the icon
        // renderer last drew stays, so that it notices the change.
        const uint8_t lastPercentage = status.lastPercentage, lastBatteryStatus = status.lastBatteryStatus;
        status = noStatus;
        status.lastPercentage = lastPercentage;
        status.lastBatteryStatus = lastBatteryStatus;
        return;
    }
    char buffer[64] = {0};
    // readLine stops after lineLimit characters or at the newline.
    if (file.readLine(buffer, lineLimit + 1) < 0)
        return;
    file.close();
    parseAPMLine(status, buffer);
}

int probeAPMSupport()
{
    {
        QFile file(statusPath);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
    }
    readAPMStatus();
    if (status.driverVersion[0] == 'B')
        return 2;
    return (status.biosFlags & 0x02) ? 0 : 3;
}

QString apmSupportProblem(int probe)
{
    switch (probe) {
    case 0:
        return QString();
    case 1: {
        // Only a missing kernel file means missing kernel support; a status
        // file named in the settings that cannot be read is a wrong path or
        // a permission, and the user needs to know which file it was.
        QFile file(statusPath);
        if (statusPath == QLatin1String(defaultStatusPath) && !file.exists())
            return i18n("No APM support in kernel");
        file.open(QIODevice::ReadOnly);
        return i18n("Cannot read the power status file %1: %2", statusPath, file.errorString());
    }
    case 2:
        return i18n("Old APM support in kernel");
    default:
        return i18n("32-bit APM interface not supported");
    }
}

int minutesLeft()
{
    return status.minutes ? status.timeLeft : status.timeLeft / 60;
}

int secondsLeft()
{
    return status.minutes ? status.timeLeft * 60 : status.timeLeft;
}

QString statusText()
{
    QString text;
    switch (status.acLineStatus) {
    case 0: text = i18n("AC off-line"); break;
    case 1: text = i18n("AC on-line"); break;
    case 2: text = i18n("On backup power"); break;
    default: text = i18n("Unknown power source"); break;
    }

    if (status.batteryFlag != 0xff && (status.batteryFlag & 0x80)) {
        text += i18n(", no system battery");
    } else {
        switch (batteryStatusByte(status)) {
        case 0: text += i18n(", battery status high"); break;
        case 1: text += i18n(", battery status low"); break;
        case 2: text += i18n(", battery status critical"); break;
        case 3: text += i18n(", battery charging"); break;
        default: break;
        }
    }

    if (status.percentage >= 0)
        text += QString::asprintf(": %d%%", status.percentage);
    if (status.timeLeft >= 0)
        text += QString::asprintf(" (%d %s)", status.timeLeft, status.minutes ? "min" : "sec");
    return text;
}
