#include "meter.h"

#include <KIconLoader>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

int iconSlotForStatus(unsigned statusByte)
{
    return statusByte <= 3 ? int(statusByte) + 1 : 0;
}

bool isAnimatedGIF(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(6);
    if (head.size() < 6)
        return false;
    return head == "GIF87a" || head == "GIF89a";
}

QRgb fadeColour(QRgb a, QRgb b, int c)
{
    const double t = static_cast<int8_t>(c) / 100.0;
    auto mix = [t](int x, int y) { return static_cast<int>(std::trunc(t * y + (1 - t) * x)) & 0xff; };
    return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

QRgb shadeColour(QRgb colour, QRgb pixel)
{
    const double t = qBlue(pixel) / 255.0;
    auto scale = [t](int v) { return static_cast<int>(std::trunc(t * v)); };
    return qRgb(scale(qRed(colour)), scale(qGreen(colour)), scale(qBlue(colour)));
}

QStringList iconDirectories()
{
    QStringList dirs;
    // The applet's own pictures first, then the desktop's icon directories.
    for (const QString &d : QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                       QStringLiteral("velu/pics"),
                                                       QStandardPaths::LocateDirectory))
        dirs << d;
    const QString besideProgram = QCoreApplication::applicationDirPath() + QStringLiteral("/pics");
    if (QFileInfo(besideProgram).isDir())
        dirs << besideProgram;
    for (const QString &d : KIconLoader::global()->searchPaths()) {
        if (QDir::isAbsolutePath(d)) {
            dirs << d;
            continue;
        }
        for (const QString &base : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
            dirs << base + QLatin1Char('/') + d;
    }
    return dirs;
}

void loadIconSlot(iconSlot &slot, const QStringList &directories)
{
    QString candidate = slot.fileName;
    if (!QDir::isAbsolutePath(slot.fileName)) {
        bool found = false;
        for (const QString &dir : directories) {
            candidate = dir + QLatin1Char('/') + slot.fileName;
            if (QFileInfo::exists(candidate)) {
                found = true;
                break;
            }
        }
        // A name chosen from the desktop's icon theme has no file of its own here.
        if (!found && !slot.fileName.isEmpty()) {
            const QString themed = KIconLoader::global()->iconPath(slot.fileName, KIconLoader::Panel, true);
            if (!themed.isEmpty())
                candidate = themed;
        }
    }
    slot.path = QFileInfo(candidate).absoluteFilePath();
    slot.animated = isAnimatedGIF(slot.path);
    slot.meter = false;
    slot.loaded = true;
    if (slot.animated)
        return;

    const QImage image(slot.path);
    auto rowHasMarker = [&image](int y) {
        for (int x = 0; x < image.width(); ++x)
            if (isMarkerPixel(image.pixel(x, y)))
                return true;
        return false;
    };
    int top = -1;
    for (int y = 0; y < image.height() && top < 0; ++y)
        if (rowHasMarker(y))
            top = y;
    if (top < 0)
        return;
    int bottom = top;
    for (int y = image.height() - 1; y >= top; --y)
        if (rowHasMarker(y)) {
            bottom = y;
            break;
        }
    slot.meterTop = top;
    slot.meterBottom = bottom;
    slot.meter = true;
}

void drawMeter(QImage &image, const iconSlot &slot, int percentage, const meterColours &colours)
{
    if (image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_ARGB32);
    // The percentage comes straight from the kernel's line; outside 0..100 the
    // level would leave the marker area and the image.
    const int p = std::clamp(percentage, 0, 100);
    const int top = std::max(slot.meterTop, 0);
    const int bottom = std::min(slot.meterBottom, image.height() - 1);
    const int w = image.width();

    const QRgb fill = fadeColour(colours.lowFade, colours.highFade, p);
    const float level = static_cast<float>(slot.meterBottom - (slot.meterBottom - slot.meterTop) * p / 100.0 + 1);
    const int end = static_cast<int>(level);
    const int fraction = static_cast<int>((level - end) * 100);
    const QRgb edge = fadeColour(fill, colours.background, fraction);

    auto paintRow = [&](int y, auto colourOf) {
        if (y < 0 || y >= image.height())
            return;
        QRgb *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            if (isMarkerPixel(row[x]))
                row[x] = colourOf(row[x]);
    };

    for (int y = bottom; y > end; --y)
        paintRow(y, [&](QRgb px) { return shadeColour(fill, px); });
    for (int y = top; y < end; ++y)
        paintRow(y, [&](QRgb px) { return colours.transparent ? QRgb(0) : shadeColour(colours.background, px); });
    if (end <= slot.meterBottom)
        paintRow(end, [&](QRgb px) { return shadeColour(edge, px); });
}
