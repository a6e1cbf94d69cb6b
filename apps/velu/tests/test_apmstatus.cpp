// Status-line parsing, the support check and the status text.
#include "apmstatus.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

class TestApmStatus : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString writeStatus(const QByteArray &line)
    {
        const QString path = m_dir.filePath(QStringLiteral("apm"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(line);
        return path;
    }
    static apmStatus blank()
    {
        apmStatus s{};
        return s;
    }

private Q_SLOTS:
    void init() { currentAPMStatus() = blank(); }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<uint>("flags");
        QTest::addColumn<uint>("ac");
        QTest::addColumn<uint>("battery");
        QTest::addColumn<uint>("batteryFlag");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("time");
        QTest::addColumn<bool>("minutes");

        QTest::newRow("on battery, minutes") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 85% 143 min\n")
            << "1.13" << 1 << 2 << 0x03u << 0u << 0u << 1u << 85 << 143 << true;
        QTest::newRow("seconds") << QByteArray("1.13 1.1 0x02 0x01 0x03 0x08 40% 3600 sec\n")
            << "1.13" << 1 << 1 << 0x02u << 1u << 3u << 8u << 40 << 3600 << false;
        QTest::newRow("unknown values") << QByteArray("1.13 1.2 0x03 0xff 0xff 0xff -1% -1 ?\n")
            << "1.13" << 1 << 2 << 0x03u << 0xffu << 0xffu << 0xffu << -1 << -1 << false;
        QTest::newRow("no percent, status low") << QByteArray("1.13 1.0 0x03 0x00 0x01 0xff -1% -1 ?\n")
            << "1.13" << 1 << 0 << 0x03u << 0u << 1u << 0xffu << 50 << -1 << false;
        QTest::newRow("no percent, charging") << QByteArray("1.13 1.0 0x03 0x01 0x03 0xff -1% -1 ?\n")
            << "1.13" << 1 << 0 << 0x03u << 1u << 3u << 0xffu << 0 << -1 << false;
        QTest::newRow("no percent, high in upper byte ignored") << QByteArray("1.13 1.0 0x03 0x01 0x100 0xff -1% -1 ?\n")
            << "1.13" << 1 << 0 << 0x03u << 1u << 0x100u << 0xffu << 75 << -1 << false;
        QTest::newRow("long driver version cut to 11") << QByteArray("1.13-very-long-version 1.2 0x03\n")
            << "1.13-very-l" << 0 << 0 << 0u << 0u << 0u << 0u << 0 << 0 << false;
        QTest::newRow("mismatch keeps the rest") << QByteArray("1.13 1.2 zz 0x01\n")
            << "1.13" << 1 << 2 << 0u << 0u << 0u << 0u << 0 << 0 << false;
        QTest::newRow("old driver") << QByteArray("BIOS 1.0\n")
            << "BIOS" << 1 << 0 << 0u << 0u << 0u << 0u << 0 << 0 << false;
    }
    void parse()
    {
        QFETCH(QByteArray, line);
        apmStatus s = blank();
        parseAPMLine(s, line.constData());
        QTEST(QString::fromLatin1(s.driverVersion), "version");
        QTEST(int(s.biosMajor), "major");
        QTEST(int(s.biosMinor), "minor");
        QTEST(uint(s.biosFlags), "flags");
        QTEST(uint(s.acLineStatus), "ac");
        QTEST(uint(s.batteryStatus), "battery");
        QTEST(uint(s.batteryFlag), "batteryFlag");
        QTEST(int(s.percentage), "percent");
        QTEST(int(s.timeLeft), "time");
        QTEST(s.minutes, "minutes");
    }

    void laterMismatchKeepsPreviousValues()
    {
        apmStatus s = blank();
        parseAPMLine(s, "1.13 1.2 0x03 0x01 0x00 0x01 85% 143 min\n");
        parseAPMLine(s, "1.13 1.2 0x03 0x00 0x02 zz\n");
        QCOMPARE(int(s.acLineStatus), 0);
        QCOMPARE(int(s.batteryStatus), 2);
        QCOMPARE(int(s.batteryFlag), 1);
        QCOMPARE(s.percentage, 85);
        QCOMPARE(s.timeLeft, 143);
        QVERIFY(s.minutes);
    }

    void tooLongLineIsCut()
    {
        // 62 characters are read; the unit word falls beyond them.
        QByteArray line = "1.13 1.2 0x03 0x00 0x00 0x01 85%                                  143 min\n";
        QVERIFY(line.size() > 63);
        setAPMStatusPath(writeStatus(line));
        readAPMStatus();
        QCOMPARE(currentAPMStatus().percentage, 85);
        QCOMPARE(currentAPMStatus().timeLeft, 0);
        QVERIFY(!currentAPMStatus().minutes);
    }

    void missingFileMeansNothingKnown()
    {
        setAPMStatusPath(writeStatus("1.13 1.2 0x03 0x01 0x00 0x01 60% 10 min\n"));
        readAPMStatus();
        currentAPMStatus().lastPercentage = 60;
        currentAPMStatus().lastBatteryStatus = 0;
        setAPMStatusPath(m_dir.filePath(QStringLiteral("missing")));
        readAPMStatus();
        const apmStatus &s = currentAPMStatus();
        QCOMPARE(s.percentage, -1);
        QCOMPARE(s.timeLeft, -1);
        QCOMPARE(s.acLineStatus, 0xffu);
        QCOMPARE(batteryStatusByte(s), 0xffu);
        QCOMPARE(s.batteryFlag, 0xffu);
        QCOMPARE(statusText(), QStringLiteral("Unknown power source"));
        // What the renderer drew last is its own: it must see the change.
        QCOMPARE(int(s.lastPercentage), 60);
        QCOMPARE(int(s.lastBatteryStatus), 0);
    }

    void probe_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("answer");
        QTest::newRow("supported") << QByteArray("1.13 1.2 0x03 0x01 0x00 0x01 60% 10 min\n") << 0;
        QTest::newRow("old driver despite flags") << QByteArray("B1.2 1.2 0x03 0x01\n") << 2;
        QTest::newRow("no 32-bit interface") << QByteArray("1.13 1.2 0x01 0x01 0x00 0x01 60% 10 min\n") << 3;
    }
    void probe()
    {
        QFETCH(QByteArray, line);
        setAPMStatusPath(writeStatus(line));
        QTEST(probeAPMSupport(), "answer");
    }
    void probeMissingFile()
    {
        setAPMStatusPath(m_dir.filePath(QStringLiteral("missing")));
        QCOMPARE(probeAPMSupport(), 1);
    }
    void problemNamesTheFile()
    {
        // A configured file that is missing or unreadable is named, with the
        // reason; the kernel is blamed only for its own file.
        const QString missing = m_dir.filePath(QStringLiteral("missing"));
        setAPMStatusPath(missing);
        QString text = apmSupportProblem(probeAPMSupport());
        QVERIFY2(text.contains(missing), qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("kernel")), qPrintable(text));

        const QString directory = m_dir.filePath(QStringLiteral("adir"));
        QVERIFY(QDir().mkpath(directory));
        setAPMStatusPath(directory);
        text = apmSupportProblem(probeAPMSupport());
        QVERIFY2(text.contains(directory), qPrintable(text));

        setAPMStatusPath(QStringLiteral("/proc/apm"));
        if (!QFile::exists(QStringLiteral("/proc/apm")))
            QCOMPARE(apmSupportProblem(probeAPMSupport()), QStringLiteral("No APM support in kernel"));
        QCOMPARE(apmSupportProblem(2), QStringLiteral("Old APM support in kernel"));
        QCOMPARE(apmSupportProblem(3), QStringLiteral("32-bit APM interface not supported"));
        QVERIFY(apmSupportProblem(0).isEmpty());
    }

    void timeLeft_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<int>("seconds");
        QTest::newRow("seconds") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 50% 125 sec") << 2 << 125;
        QTest::newRow("minutes") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 50% 3 min") << 3 << 180;
        QTest::newRow("unknown") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 50% -1 ?") << 0 << -1;
        QTest::newRow("negative seconds truncate toward zero") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 50% -119 sec") << -1 << -119;
    }
    void timeLeft()
    {
        QFETCH(QByteArray, line);
        parseAPMLine(currentAPMStatus(), line.constData());
        QTEST(minutesLeft(), "minutes");
        QTEST(secondsLeft(), "seconds");
    }

    void text_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("text");
        QTest::newRow("unreported") << QByteArray("1.13 1.2 0x03 0xff 0xff 0xff -1% -1 ?")
            << "Unknown power source";
        QTest::newRow("low, estimated percent") << QByteArray("1.13 1.2 0x03 0x00 0x01 0xff -1% -1 ?")
            << "AC off-line, battery status low: 50%";
        QTest::newRow("charging with minutes") << QByteArray("1.13 1.2 0x03 0x01 0x03 0x08 40% 75 min")
            << "AC on-line, battery charging: 40% (75 min)";
        QTest::newRow("backup, critical, seconds") << QByteArray("1.13 1.2 0x03 0x02 0x02 0x04 3% 90 sec")
            << "On backup power, battery status critical: 3% (90 sec)";
        QTest::newRow("high") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 99% 0 min")
            << "AC off-line, battery status high: 99% (0 min)";
        QTest::newRow("no system battery wins") << QByteArray("1.13 1.2 0x03 0x01 0x01 0x80 -1% -1 ?")
            << "AC on-line, no system battery: 50%";
        QTest::newRow("a time in unknown units is not shown") << QByteArray("1.13 1.2 0x03 0x00 0x00 0x01 75% 0 ?")
            << "AC off-line, battery status high: 75%";
        QTest::newRow("flag 0xff is not no-battery") << QByteArray("1.13 1.2 0x03 0x05 0x04 0xff -1% -1 ?")
            << "Unknown power source";
    }
    void text()
    {
        QFETCH(QByteArray, line);
        parseAPMLine(currentAPMStatus(), line.constData());
        QTEST(statusText(), "text");
    }
};

QTEST_GUILESS_MAIN(TestApmStatus)
#include "test_apmstatus.moc"
