// The applet window: ticks, redraws, slot choice, clicks and applying options.
#include "apmstatus.h"
#include "modal.h"
#include "velu.h"

#include <KConfigGroup>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QPixmap>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QSet>
#include <QTest>

namespace {
QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// One key event as the window system hands it over.
struct keyStroke {
    QEvent::Type type;
    int key;
    ulong time;
    bool markedRepeat;
};
using keyStrokes = QVector<keyStroke>;

keyStroke press(int key, ulong time) { return {QEvent::KeyPress, key, time, false}; }
keyStroke release(int key, ulong time) { return {QEvent::KeyRelease, key, time, false}; }

// A key held down, as the X server repeats it: a release and a press of the
// same moment each time, not always marked as a repeat by the toolkit.
keyStrokes held(int key, std::initializer_list<ulong> times)
{
    keyStrokes strokes;
    for (ulong t : times)
        strokes << release(key, t) << press(key, t);
    return strokes;
}

QString keyText(int key)
{
    if (key == Qt::Key_Return)
        return QStringLiteral("\r");
    return key >= Qt::Key_A && key <= Qt::Key_Z ? QString(QChar(key - Qt::Key_A + 'a')) : QString();
}
}
Q_DECLARE_METATYPE(keyStrokes)

class TestWindow : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    Velu *m_window = nullptr;
    QString statusFile() const { return m_dir.filePath(QStringLiteral("apm")); }
    void setStatus(const QByteArray &line)
    {
        QFile f(statusFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(line + '\n');
    }
    QString solidIcon(const char *name, QRgb colour, bool meter)
    {
        QImage image(4, 10, QImage::Format_ARGB32);
        image.fill(colour);
        if (meter)
            for (int y = 2; y < 8; ++y)
                image.setPixel(1, y, qRgb(255, 0, 255));
        const QString path = m_dir.filePath(QLatin1String(name));
        image.save(path);
        return path;
    }
    QRgb shown(int x, int y) const { return m_window->pixmap(Qt::ReturnByValue).toImage().pixel(x, y) & 0xffffff; }

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg(m_dir.path());
        setStatus("1.13 1.2 0x03 0x00 0x00 0x01 50% 90 min");
        KSharedConfigPtr config = KSharedConfig::openConfig(QStringLiteral("velurc"));
        config->group("General").writeEntry("statusFile", statusFile());
        KConfigGroup icon = config->group("Icon");
        icon.writeEntry("dockIcon", false);
        icon.writeEntry("transBackground", false);
        icon.writeEntry("unknownIcon", solidIcon("unknown.png", qRgb(1, 2, 3), false));
        icon.writeEntry("highIcon", solidIcon("high.png", qRgb(10, 20, 30), true));
        icon.writeEntry("lowIcon", solidIcon("low.png", qRgb(40, 50, 60), true));
        icon.writeEntry("critIcon", solidIcon("crit.png", qRgb(70, 80, 90), true));
        icon.writeEntry("chargeIcon", QFileInfo(QString::fromLocal8Bit(qgetenv("VELU_TEST_PICS")) + QStringLiteral("/velu_charging.gif")).absoluteFilePath());
        config->sync();
        m_window = new Velu(config);
        m_window->show();
    }
    void cleanupTestCase() { delete m_window; }

    void firstTickDrewTheMeter()
    {
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Velu"));
        QCOMPARE(m_window->toolTip(), QStringLiteral("AC off-line, battery status high: 50% (90 min)"));
        QCOMPARE(shown(0, 0), QRgb(0x0a141e));
        QVERIFY(shown(1, 7) != QRgb(0xff00ff));   // the marker was painted over
    }

    void unchangedTickKeepsPicture()
    {
        const qint64 before = m_window->pixmap(Qt::ReturnByValue).cacheKey();
        m_window->refresh();
        QCOMPARE(m_window->pixmap(Qt::ReturnByValue).cacheKey(), before);

        // A left click refreshes: new tool tip, new picture for a new level.
        setStatus("1.13 1.2 0x03 0x00 0x00 0x01 80% 100 min");
        QTest::mouseClick(m_window, Qt::LeftButton);
        QVERIFY(m_window->toolTip().contains(QLatin1String("80%")));
        QVERIFY(m_window->pixmap(Qt::ReturnByValue).cacheKey() != before);

        // A forced tick redraws even when nothing changed.
        const qint64 now = m_window->pixmap(Qt::ReturnByValue).cacheKey();
        m_window->timerEvent(nullptr);
        QVERIFY(m_window->pixmap(Qt::ReturnByValue).cacheKey() != now);
    }

    void slotFollowsStatus_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<uint>("frame");
        QTest::newRow("low") << QByteArray("1.13 1.2 0x03 0x00 0x01 0x01 30% 10 min") << 0x28323cu;
        QTest::newRow("critical") << QByteArray("1.13 1.2 0x03 0x00 0x02 0x01 5% 3 min") << 0x46505au;
        QTest::newRow("status 4 uses the unknown icon") << QByteArray("1.13 1.2 0x03 0x00 0x04 0x01 30% 10 min") << 0x010203u;
        QTest::newRow("unreported") << QByteArray("1.13 1.2 0x03 0xff 0xff 0xff -1% -1 ?") << 0x010203u;
        QTest::newRow("percentage above 100") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 250% 10 min") << 0x0a141eu;
        QTest::newRow("percentage below -1") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 -77% 10 min") << 0x0a141eu;
    }
    void slotFollowsStatus()
    {
        QFETCH(QByteArray, line);
        setStatus(line);
        m_window->refresh();
        QVERIFY(!m_window->movie());
        QTEST(uint(shown(0, 0)), "frame");
    }

    void removedStatusFileShowsNoStatus()
    {
        setStatus("1.13 1.2 0x03 0x01 0x01 0x01 30% 10 min");
        m_window->refresh();
        QCOMPARE(uint(shown(0, 0)), 0x28323cu);

        // The file goes away while the applet runs: no status, as before the
        // first read, not the last one read.
        QVERIFY(QFile::remove(statusFile()));
        m_window->refresh();
        QCOMPARE(m_window->toolTip(), QStringLiteral("Unknown power source"));
        QCOMPARE(uint(shown(0, 0)), 0x010203u);
        QCOMPARE(currentAPMStatus().percentage, -1);

        // And it comes back.
        setStatus("1.13 1.2 0x03 0x01 0x01 0x01 30% 10 min");
        m_window->refresh();
        QCOMPARE(m_window->toolTip(), QStringLiteral("AC on-line, battery status low: 30% (10 min)"));
        QCOMPARE(uint(shown(0, 0)), 0x28323cu);
    }

    void statusBoxOnMiddleClick_data()
    {
        QTest::addColumn<QByteArray>("flags");
        QTest::addColumn<QString>("state");
        QTest::newRow("enabled") << QByteArray("0x03") << "enabled";
        QTest::newRow("disabled") << QByteArray("0x0b") << "disabled";
        QTest::newRow("disengaged") << QByteArray("0x13") << "disengaged";
        QTest::newRow("disabled wins over disengaged") << QByteArray("0x1b") << "disabled";
    }
    void statusBoxOnMiddleClick()
    {
        QFETCH(QByteArray, flags);
        QFETCH(QString, state);
        setStatus("1.13 1.2 " + flags + " 0x01 0x03 0x01 60% 30 min");
        QString text, caption;
        whenModal([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            QVERIFY(box);
            text = box->text();
            caption = box->windowTitle();
            box->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(m_window, Qt::MiddleButton);
        QCOMPARE(caption, QStringLiteral("APM Status"));
        QCOMPARE(text, QStringLiteral("APM BIOS 1.2 (kernel driver 1.13)\nPower Management is currently ") + state
                     + QStringLiteral("\nAC on-line, battery charging: 60% (30 min)"));
    }

    void statusBoxWithoutStatusFileSaysUnknown()
    {
        setStatus("1.13 1.2 0x03 0x01 0x03 0x01 60% 30 min");
        m_window->refresh();
        QVERIFY(QFile::remove(statusFile()));
        QString text;
        whenModal([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            QVERIFY(box);
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        QTest::mouseClick(m_window, Qt::MiddleButton);
        QCOMPARE(text, QStringLiteral("APM status unknown (") + statusFile()
                     + QStringLiteral(" cannot be read)\nUnknown power source"));
        setStatus("1.13 1.2 0x03 0x00 0x00 0x01 50% 90 min");
        m_window->refresh();
    }

    // The status box closed with Return, then a right-click on the meter:
    // the menu takes only keys pressed while it is open, never the repeats
    // of one held down from before it opened.
    void menuTakesOnlyKeysPressedInIt_data()
    {
        QTest::addColumn<keyStrokes>("strokes");
        QTest::addColumn<QString>("ran");
        QTest::addColumn<bool>("open");
        const int ret = Qt::Key_Return;
        QTest::newRow("Return held since it closed the box")
            << held(ret, {1000, 1040, 1080}) << "" << true;
        QTest::newRow("Return held, repeats marked")
            << keyStrokes{{QEvent::KeyPress, ret, 1000, true}, {QEvent::KeyPress, ret, 1040, true}} << "" << true;
        QTest::newRow("Standby's letter held")
            << held(Qt::Key_T, {1000, 1040}) << "" << true;
        QTest::newRow("Return pressed twice in the menu")
            << keyStrokes{press(ret, 1000), release(ret, 1090), press(ret, 1300)} << "standby" << false;
        QTest::newRow("Return held, let go, then pressed twice in the menu")
            << held(ret, {1000, 1040}) + keyStrokes{release(ret, 1100), press(ret, 1300), release(ret, 1390), press(ret, 1500)}
            << "standby" << false;
        QTest::newRow("Down pressed and held in the menu, then Return")
            << keyStrokes{press(Qt::Key_Down, 1000)} + held(Qt::Key_Down, {1500})
                   + keyStrokes{release(Qt::Key_Down, 1600), press(ret, 1700)}
            << "suspend" << false;
    }
    void menuTakesOnlyKeysPressedInIt()
    {
        QFETCH(keyStrokes, strokes);
        const QString calls = m_dir.filePath(QStringLiteral("power-calls"));
        QFile::remove(calls);
        optionRecord &o = m_window->options();
        const QString saved[] = {o.standbyCommand, o.suspendCommand, o.powerDevice};
        o.standbyCommand = QStringLiteral("echo standby >> '%1'").arg(calls);
        o.suspendCommand = QStringLiteral("echo suspend >> '%1'").arg(calls);
        // A device the user can write: no password is asked for.
        o.powerDevice = m_dir.filePath(QStringLiteral("apm_bios"));
        QFile device(o.powerDevice);
        QVERIFY(device.open(QIODevice::WriteOnly));
        device.close();

        bool boxClosed = false;
        whenModal([&](QWidget *box) {
            QTest::keyPress(box, Qt::Key_Return);
            boxClosed = !box->isVisible();
        });
        QTest::mouseClick(m_window, Qt::MiddleButton);
        QVERIFY(boxClosed);

        bool open = false;
        QWidget *popup = nullptr;
        whenPopup([&](QWidget *menu) {
            popup = menu;
            // Keys go to the menu only while it is open.
            for (const keyStroke &k : strokes) {
                if (!menu->isVisible())
                    break;
                QKeyEvent e(k.type, k.key, Qt::NoModifier, keyText(k.key), k.markedRepeat);
                e.setTimestamp(k.time);
                QApplication::sendEvent(menu, &e);
            }
            open = menu->isVisible();
            menu->close();
        });
        QTest::mousePress(m_window, Qt::RightButton);
        QTest::mouseRelease(m_window, Qt::RightButton);
        o.standbyCommand = saved[0];
        o.suspendCommand = saved[1];
        o.powerDevice = saved[2];

        QCOMPARE(popup, m_window->menu());
        QTEST(fileText(calls).trimmed(), "ran");
        QTEST(open, "open");
    }

    void chargingShowsTheMovie()
    {
        setStatus("1.13 1.2 0x03 0x01 0x03 0x01 60% 30 min");
        m_window->refresh();
        QVERIFY(m_window->movie());
        QVERIFY(m_window->movie()->isValid());
        QCOMPARE(m_window->movie()->frameCount(), 4);
    }

    void applyWritesSettingsAndRedraws()
    {
        setStatus("1.13 1.2 0x03 0x00 0x00 0x01 50% 90 min");
        m_window->refresh();
        m_window->slotOptions();
        optionsDialog *dialog = m_window->openOptionsDialog();
        QVERIFY(dialog && dialog->isVisible());
        const qint64 before = m_window->pixmap(Qt::ReturnByValue).cacheKey();
        Q_EMIT dialog->applyButtonPressed();
        QVERIFY(m_window->pixmap(Qt::ReturnByValue).cacheKey() != before);
        QVERIFY(m_window->isVisible());
        QVERIFY(!m_window->docked());
        const QString rc = fileText(m_dir.filePath(QStringLiteral("XDG_CONFIG_HOME/velurc")));
        QVERIFY(rc.contains(QLatin1String("updateInterval=40000")));
        QVERIFY(rc.contains(QLatin1String("notifications=0")));
        // Settings that the dialog does not show survive an apply.
        QVERIFY(rc.contains(QLatin1String("statusFile=")));
        QVERIFY(m_window->openOptionsDialog());

        // Cancel closes and forgets the dialog.
        Q_EMIT dialog->cancelButtonPressed();
        QVERIFY(!m_window->openOptionsDialog());
    }

    void menuMnemonicsAreDistinct()
    {
        QMenu *menu = nullptr;
        for (QWidget *w : QApplication::allWidgets())
            if (w->objectName() == QLatin1String("rclick"))
                menu = qobject_cast<QMenu *>(w);
        QVERIFY(menu);
        QSet<QChar> seen;
        int items = 0;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator())
                continue;
            const QString text = a->text();
            int at = -1;
            for (int i = 0; i + 1 < text.size(); ++i) {
                if (text[i] == QLatin1Char('&') && text[i + 1] != QLatin1Char('&')) {
                    at = i + 1;
                    break;
                }
                if (text[i] == QLatin1Char('&'))
                    ++i;
            }
            QVERIFY2(at > 0, qPrintable(text + QStringLiteral(": no mnemonic")));
            const QChar key = text[at].toLower();
            QVERIFY2(!seen.contains(key), qPrintable(text + QStringLiteral(": its key is taken")));
            seen << key;
            ++items;
        }
        QCOMPARE(items, 8);
    }

    void hidingTheIcon()
    {
        m_window->options().showIcon = false;
        m_window->slotOptions();
        // The dialog's own copy of the controls goes first: switch it off there.
        m_window->openOptionsDialog()->findChild<QCheckBox *>(QStringLiteral("show"))->setChecked(false);
        Q_EMIT m_window->openOptionsDialog()->applyButtonPressed();
        QVERIFY(!m_window->isVisible());
        QVERIFY(!m_window->docked());
    }
};

QTEST_MAIN(TestWindow)
#include "test_window.moc"
