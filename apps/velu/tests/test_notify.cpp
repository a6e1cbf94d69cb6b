// Notification rules over sequences of readings, firing order, the editor
// and loading from an empty configuration.
#include "apmstatus.h"
#include "modal.h"
#include "notify.h"

#include <KConfigGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(QList<QByteArray>)

namespace {
QByteArray line(int percent, const char *rest = "-1 ?", const char *status = "0x00")
{
    return QByteArray("1.13 1.2 0x03 0x00 ") + status + " 0x01 " + QByteArray::number(percent) + "% " + rest;
}
const QByteArray unreported = "1.13 1.2 0x03 0xff 0xff 0xff -1% -1 ?";

QPushButton *buttonWithText(QWidget *w, const QString &text)
{
    for (QPushButton *b : w->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}
}

class TestNotify : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { isolateXdg(m_dir.path()); }
    void init() { currentAPMStatus() = apmStatus{}; }

    void rules_data()
    {
        QTest::addColumn<int>("comparison");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<int>("unit");
        QTest::addColumn<QList<QByteArray>>("ticks");
        QTest::addColumn<QString>("fires");   // one character per tick

        QTest::newRow("less than 10 %, fires once, re-arms at 10")
            << 0 << 10 << 0 << QList<QByteArray>{line(50), line(9), line(8), line(7), line(10), line(9)}
            << "-X---X";
        QTest::newRow("exactly 50 % re-arms on any other value")
            << 1 << 50 << 0 << QList<QByteArray>{line(52), line(50), line(50), line(49), line(50)}
            << "-X--X";
        QTest::newRow("more than 90 %")
            << 2 << 90 << 0 << QList<QByteArray>{line(90), line(91), line(100), line(80), line(95)}
            << "-X--X";
        QTest::newRow("unreported status never fires and re-arms")
            << 0 << 10 << 0 << QList<QByteArray>{line(5), unreported, unreported, line(5)}
            << "X--X";
        QTest::newRow("minutes against kernel seconds, truncated")
            << 0 << 2 << 1 << QList<QByteArray>{line(50, "125 sec"), line(50, "120 sec"), line(50, "119 sec")}
            << "--X";
        QTest::newRow("seconds against kernel minutes")
            << 0 << 120 << 2 << QList<QByteArray>{line(50, "3 min"), line(50, "2 min"), line(50, "1 min")}
            << "--X";
        QTest::newRow("no time reported: seconds compare with -1")
            << 0 << 0 << 2 << QList<QByteArray>{line(50, "-1 ?")} << "X";
        QTest::newRow("no time reported: minutes compare with 0")
            << 0 << 1 << 1 << QList<QByteArray>{line(50, "-1 ?")} << "X";
        QTest::newRow("unknown comparison never fires")
            << 7 << 10 << 0 << QList<QByteArray>{line(5), line(50), line(5)} << "---";
        QTest::newRow("unknown unit compares the percentage")
            << 0 << 10 << 9 << QList<QByteArray>{line(50), line(5)} << "-X";
    }
    void rules()
    {
        QFETCH(int, comparison);
        QFETCH(int, threshold);
        QFETCH(int, unit);
        QFETCH(QList<QByteArray>, ticks);
        QFETCH(QString, fires);

        notifyLib lib;
        notifyRecord rule;
        rule.comparison = comparison;
        rule.threshold = threshold;
        rule.unit = unit;
        QString seen;
        for (const QByteArray &tick : ticks) {
            parseAPMLine(currentAPMStatus(), tick.constData());
            const bool fire = lib.testNotification(&rule);
            if (fire)
                lib.fireNotification(&rule);
            seen += fire ? QLatin1Char('X') : QLatin1Char('-');
        }
        QCOMPARE(seen, fires);
    }

    void firingOrder()
    {
        // A stub command on the search path records that it ran.
        QTemporaryDir bin;
        const QString marker = bin.filePath(QStringLiteral("ran"));
        QFile script(bin.filePath(QStringLiteral("battery-note")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho \"$(basename \"$0\") $#\" > '" + marker.toLocal8Bit() + "'\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", bin.path().toLocal8Bit() + ':' + oldPath);

        notifyLib lib;
        QStringList events;
        connect(&lib, &notifyLib::standbyComputer, this, [&] { events << QStringLiteral("standby"); });
        connect(&lib, &notifyLib::suspendComputer, this, [&] { events << QStringLiteral("suspend"); });
        connect(&lib, &notifyLib::powerOffComputer, this, [&] { events << QStringLiteral("poweroff"); });

        notifyRecord rule;
        rule.threshold = 10;
        rule.notify = rule.beep = rule.standby = rule.suspend = rule.powerOff = true;
        rule.command = QStringLiteral("battery-note");
        rule.sound = m_dir.filePath(QStringLiteral("no-such-sound.wav"));
        parseAPMLine(currentAPMStatus(), line(5).constData());
        QVERIFY(lib.testNotification(&rule));

        bool firedWhileOpen = false;
        whenModal([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            QVERIFY(box);
            events << QStringLiteral("box: ") + box->text();
            // The rule is already marked: a tick now must not fire it again.
            firedWhileOpen = lib.testNotification(&rule);
            box->button(QMessageBox::Ok)->click();
        });
        lib.fireNotification(&rule);
        qputenv("PATH", oldPath);

        QVERIFY(!firedWhileOpen);
        QCOMPARE(events, QStringList({QStringLiteral("box: Your battery charge is less than 10%."),
                                      QStringLiteral("standby"), QStringLiteral("suspend"),
                                      QStringLiteral("poweroff")}));
        // Started by name along the search path, with no arguments.
        auto ran = [&marker] {
            QFile f(marker);
            return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(ran(), QByteArray("battery-note 0"), 5000);
    }

    void messageTexts_data()
    {
        QTest::addColumn<int>("comparison");
        QTest::addColumn<int>("unit");
        QTest::addColumn<QString>("text");
        QTest::newRow("exactly minutes") << 1 << 1 << "Your battery has exactly 10 minutes remaining.";
        QTest::newRow("greater seconds") << 2 << 2 << "Your battery has greater than 10 seconds remaining.";
    }
    void messageTexts()
    {
        QFETCH(int, comparison);
        QFETCH(int, unit);
        notifyLib lib;
        notifyRecord rule;
        rule.threshold = 10;
        rule.comparison = comparison;
        rule.unit = unit;
        rule.notify = true;
        QString text;
        whenModal([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            text = box ? box->text() : QString();
            w->close();
        });
        lib.fireNotification(&rule);
        QTEST(text, "text");
    }

    void loadDefaults()
    {
        notifyLib lib(KSharedConfig::openConfig(m_dir.filePath(QStringLiteral("empty-rc")), KConfig::SimpleConfig));
        notifyRecord rule;
        rule.fired = true;
        lib.loadNotification(&rule, true);
        QCOMPARE(rule.name, QStringLiteral("Untitled Notification"));
        QCOMPARE(rule.threshold, 10);
        QCOMPARE(rule.comparison, 0);
        QCOMPARE(rule.unit, 0);
        QVERIFY(rule.notify);
        QVERIFY(rule.beep);
        QVERIFY(!rule.standby && !rule.suspend && !rule.powerOff && !rule.fired);
        QVERIFY(rule.command.isEmpty() && rule.sound.isEmpty());
    }

    void editorCancelLeavesRecord()
    {
        notifyLib lib;
        notifyRecord rule;
        rule.name = QStringLiteral("keep");
        rule.threshold = 30;
        rule.fired = true;
        whenModal([](QWidget *w) {
            auto *name = w->findChild<QLineEdit *>(QStringLiteral("txtName"));
            QTest::keyClicks(name, QStringLiteral(" changed"));
            w->findChild<QCheckBox *>(QStringLiteral("chkPoweroff"))->click();
            buttonWithText(w, QStringLiteral("Cancel"))->click();
        });
        QVERIFY(!lib.editNotification(&rule));
        QCOMPARE(rule.name, QStringLiteral("keep"));
        QCOMPARE(rule.threshold, 30);
        QVERIFY(!rule.powerOff);
        QVERIFY(rule.fired);
    }

    void editorAcceptAfterUnitChange()
    {
        notifyLib lib;
        notifyRecord rule;
        rule.unit = 1;          // minutes: the spin box goes up to 999
        rule.threshold = 500;
        rule.fired = true;
        int maximumInMinutes = 0;
        whenModal([&](QWidget *w) {
            auto *spin = w->findChild<QSpinBox *>(QStringLiteral("spnPercent"));
            maximumInMinutes = spin->maximum();
            auto *units = w->findChild<QComboBox *>(QStringLiteral("cmbUnits"));
            units->setFocus();
            QTest::keyClick(units, Qt::Key_Up);     // to percent: range 0 to 100
            w->findChild<QCheckBox *>(QStringLiteral("chkStandby"))->click();
            w->findChild<QLineEdit *>(QStringLiteral("txtCommand"))->setText(QStringLiteral("xmessage"));
            w->findChild<QPushButton *>(QStringLiteral("btnOK"))->click();
        });
        QVERIFY(lib.editNotification(&rule));
        QCOMPARE(maximumInMinutes, 999);
        QCOMPARE(rule.unit, 0);
        QCOMPARE(rule.threshold, 100);
        QVERIFY(rule.standby);
        QCOMPARE(rule.command, QStringLiteral("xmessage"));
        QVERIFY(rule.fired);
    }
};

QTEST_MAIN(TestNotify)
#include "test_notify.moc"
