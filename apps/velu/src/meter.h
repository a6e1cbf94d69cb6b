// Battery meter icons: the five icon slots, finding and analysing an icon
// file, and painting the meter into the magenta marker area of an image.
#pragma once

#include <QImage>
#include <QRgb>
#include <QString>
#include <QStringList>

struct iconSlot {
    bool loaded = false;
    QString fileName;
    QString path;
    bool animated = false;
    bool meter = false;
    int meterTop = 0;
    int meterBottom = 0;
};

// Slot 0 serves an unreported status, slots 1 to 4 the statuses 0 to 3.
constexpr int iconSlotCount = 5;
int iconSlotForStatus(unsigned statusByte);

// Colours and background used by the meter.
struct meterColours {
    QRgb lowFade;
    QRgb highFade;
    QRgb background;
    bool transparent;
};

// Any shade of magenta: red equal to blue, no green, blue not zero.
inline bool isMarkerPixel(QRgb p) { return qRed(p) == qBlue(p) && qGreen(p) == 0 && qBlue(p) != 0; }

bool isAnimatedGIF(const QString &path);
QRgb fadeColour(QRgb a, QRgb b, int c);
QRgb shadeColour(QRgb colour, QRgb pixel);

// Directories searched for icon files, in order.
QStringList iconDirectories();
void loadIconSlot(iconSlot &slot, const QStringList &directories);

// Paints the meter for the given percentage into image (converted to
// ARGB32 first); the percentage is clamped to 0..100.
void drawMeter(QImage &image, const iconSlot &slot, int percentage, const meterColours &colours);
