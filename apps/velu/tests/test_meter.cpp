// Meter drawing on small images, colour blending, GIF detection and the
// marker scan that finds the meter area.
#include "meter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
constexpr QRgb low = 0xff0000;      // red at 0 %
constexpr QRgb high = 0x00ff00;     // green at 100 %
constexpr QRgb back = 0x808080;
constexpr QRgb frame = 0xff123456;

// 3 columns x 24 rows: column 0 is frame colour, columns 1 and 2 carry
// markers of full and half brightness in rows 2 to 21.
QImage fixture()
{
    QImage image(3, 24, QImage::Format_ARGB32);
    image.fill(frame);
    for (int y = 2; y <= 21; ++y) {
        image.setPixel(1, y, qRgba(255, 0, 255, 255));
        image.setPixel(2, y, qRgba(128, 0, 128, 255));
    }
    return image;
}

iconSlot meterSlot()
{
    iconSlot slot;
    slot.loaded = true;
    slot.meter = true;
    slot.meterTop = 2;
    slot.meterBottom = 21;
    return slot;
}

QRgb rgb(QRgb v) { return v & 0xffffff; }

enum RowKind { Background, Fill, Edge, Transparent };
}

class TestMeter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fade_data()
    {
        QTest::addColumn<uint>("a");
        QTest::addColumn<uint>("b");
        QTest::addColumn<int>("c");
        QTest::addColumn<uint>("expected");
        QTest::newRow("0 is a") << uint(low) << uint(high) << 0 << 0xffff0000u;
        QTest::newRow("100 is b") << uint(low) << uint(high) << 100 << 0xff00ff00u;
        QTest::newRow("50 halfway, truncated") << 0x0000ffu << 0xff0000u << 50 << 0xff7f007fu;
        QTest::newRow("defaults at 25") << 0xff8080u << 0x80ff80u << 25 << 0xffdf9f80u;
    }
    void fade()
    {
        QFETCH(uint, a);
        QFETCH(uint, b);
        QFETCH(int, c);
        QTEST(uint(fadeColour(a, b, c)), "expected");
    }

    void shade_data()
    {
        QTest::addColumn<uint>("pixel");
        QTest::addColumn<uint>("expected");
        QTest::newRow("full brightness") << 0xffff00ffu << 0xffc86432u;
        QTest::newRow("blue 128 about half") << 0xff800080u << 0xff643219u;
        QTest::newRow("alpha ignored") << 0x00010001u << 0xff000000u;
    }
    void shade()
    {
        QFETCH(uint, pixel);
        QTEST(uint(shadeColour(0xc86432, pixel)), "expected");
    }

    void marker()
    {
        QVERIFY(isMarkerPixel(qRgb(255, 0, 255)));
        QVERIFY(isMarkerPixel(qRgba(1, 0, 1, 0)));
        QVERIFY(!isMarkerPixel(qRgb(0, 0, 0)));
        QVERIFY(!isMarkerPixel(qRgb(255, 1, 255)));
        QVERIFY(!isMarkerPixel(qRgb(254, 0, 255)));
    }

    void draw_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<bool>("transparent");
        QTest::addColumn<int>("end");        // the edge row
        QTest::addColumn<int>("fraction");
        QTest::newRow("empty") << 0 << false << 22 << 0;
        QTest::newRow("half") << 50 << false << 12 << 50;
        QTest::newRow("full") << 100 << false << 3 << 0;
        QTest::newRow("half, transparent") << 50 << true << 12 << 50;
        // Out of range values must stay inside the meter area.
        QTest::newRow("above 100 drawn as full") << 250 << false << 3 << 0;
        QTest::newRow("negative drawn as empty") << -40 << false << 22 << 0;
        QTest::newRow("far negative drawn as empty") << -100000 << true << 22 << 0;
    }
    void draw()
    {
        QFETCH(int, percent);
        QFETCH(bool, transparent);
        QFETCH(int, end);
        QFETCH(int, fraction);
        const int p = std::clamp(percent, 0, 100);
        QImage image = fixture();
        drawMeter(image, meterSlot(), percent, {low, high, back, transparent});
        QCOMPARE(image.size(), QSize(3, 24));

        const QRgb fill = fadeColour(low, high, p);
        const QRgb edge = fadeColour(fill, back, fraction);
        for (int y = 0; y < 24; ++y) {
            QCOMPARE(image.pixel(0, y), frame);   // never a marker: untouched
            const QRgb full = image.pixel(1, y), half = image.pixel(2, y);
            if (y < 2 || y > 21) {
                QCOMPARE(full, frame);
                continue;
            }
            QRgb colour;
            if (y > end)
                colour = fill;
            else if (y == end)
                colour = edge;
            else if (transparent) {
                QCOMPARE(full, QRgb(0));
                QCOMPARE(half, QRgb(0));
                continue;
            } else
                colour = back;
            QCOMPARE(rgb(full), rgb(colour));
            QCOMPARE(qAlpha(full), 255);
            QCOMPARE(half, shadeColour(colour, qRgb(128, 0, 128)));
        }
    }

    void halfRowsFromExample()
    {
        // Top 2, bottom 21 and 50 %: rows 13 to 21 filled, row 12 halfway
        // between fill and background, rows 2 to 11 background.
        QImage image = fixture();
        drawMeter(image, meterSlot(), 50, {low, high, back, false});
        const QRgb fill = fadeColour(low, high, 50);
        for (int y = 13; y <= 21; ++y)
            QCOMPARE(rgb(image.pixel(1, y)), rgb(fill));
        QCOMPARE(rgb(image.pixel(1, 12)), rgb(qRgb((qRed(fill) + 128) / 2, (qGreen(fill) + 128) / 2, (qBlue(fill) + 128) / 2)));
        for (int y = 2; y <= 11; ++y)
            QCOMPARE(rgb(image.pixel(1, y)), rgb(back));
    }

    void gif_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("animated");
        QTest::newRow("87a") << QByteArray("GIF87a......") << true;
        QTest::newRow("89a") << QByteArray("GIF89a") << true;
        QTest::newRow("other version") << QByteArray("GIF88a......") << false;
        QTest::newRow("not a gif") << QByteArray("/* XPM */") << false;
        QTest::newRow("short") << QByteArray("GIF89") << false;
    }
    void gif()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        QTEST(isAnimatedGIF(path), "animated");
        QVERIFY(!isAnimatedGIF(dir.filePath(QStringLiteral("missing"))));
    }

    void slotScan()
    {
        QTemporaryDir first, second;
        QImage image(5, 10, QImage::Format_ARGB32);
        image.fill(qRgb(10, 10, 10));
        image.setPixel(4, 3, qRgb(40, 0, 40));
        image.setPixel(0, 7, qRgb(255, 0, 255));
        QVERIFY(image.save(second.filePath(QStringLiteral("icon.png"))));

        iconSlot slot;
        slot.fileName = QStringLiteral("icon.png");
        loadIconSlot(slot, {first.path(), second.path()});
        QVERIFY(slot.loaded);
        QCOMPARE(slot.path, second.filePath(QStringLiteral("icon.png")));
        QVERIFY(!slot.animated);
        QVERIFY(slot.meter);
        QCOMPARE(slot.meterTop, 3);
        QCOMPARE(slot.meterBottom, 7);

        image.fill(qRgb(10, 10, 10));
        QVERIFY(image.save(first.filePath(QStringLiteral("icon.png"))));
        loadIconSlot(slot, {first.path(), second.path()});
        QCOMPARE(slot.path, first.filePath(QStringLiteral("icon.png")));
        QVERIFY(!slot.meter);

        slot.fileName = QStringLiteral("nowhere.xpm");
        loadIconSlot(slot, {first.path(), second.path()});
        QCOMPARE(slot.path, second.filePath(QStringLiteral("nowhere.xpm")));
        QVERIFY(slot.loaded);
        QVERIFY(!slot.meter);
        QVERIFY(!slot.animated);
    }

    void slotForStatus()
    {
        QCOMPARE(iconSlotForStatus(0), 1);
        QCOMPARE(iconSlotForStatus(3), 4);
        QCOMPARE(iconSlotForStatus(4), 0);
        QCOMPARE(iconSlotForStatus(0xff), 0);
    }
};

QTEST_MAIN(TestMeter)
#include "test_meter.moc"
