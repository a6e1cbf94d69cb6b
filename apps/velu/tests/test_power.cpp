// Power actions against stub apm, poweroff and su programs placed first on
// the search path: who is asked what, what runs, and where the password goes.
#include "apmstatus.h"
#include "modal.h"
#include "power.h"
#include "velu.h"

#include <KConfigGroup>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {
bool passwordNeeded = false;
bool fakePasswordNeeded(const QString &) { return passwordNeeded; }

void writeFile(const QString &path, const QByteArray &data, bool executable = false)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    if (executable)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QPushButton *buttonLike(QWidget *w, const QString &text)
{
    for (QPushButton *b : w->findChildren<QPushButton *>())
        if (b->text().remove(QLatin1Char('&')) == text)
            return b;
    return nullptr;
}

bool hasLabel(QWidget *w, const QString &text)
{
    for (QLabel *l : w->findChildren<QLabel *>())
        if (l->text() == text)
            return true;
    return false;
}
}

class TestPower : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    Velu *m_window = nullptr;
    QString log(const char *name) const { return m_dir.filePath(QStringLiteral("log/") + QLatin1String(name)); }
    QString statusFile() const { return m_dir.filePath(QStringLiteral("apm")); }
    void setStatus(int percent)
    {
        writeFile(statusFile(), "1.13 1.2 0x03 0x00 0x00 0x01 " + QByteArray::number(percent) + "% 90 min\n");
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg(m_dir.path());
        QDir(m_dir.path()).mkpath(QStringLiteral("bin"));
        QDir(m_dir.path()).mkpath(QStringLiteral("log"));
        QDir(m_dir.path()).mkpath(QStringLiteral("XDG_CONFIG_HOME"));
        const QByteArray logDir = m_dir.filePath(QStringLiteral("log")).toLocal8Bit();
        writeFile(m_dir.filePath(QStringLiteral("bin/apm")),
                  "#!/bin/sh\necho \"apm $*\" >> '" + logDir + "/calls'\n", true);
        writeFile(m_dir.filePath(QStringLiteral("bin/poweroff")),
                  "#!/bin/sh\necho \"poweroff $*\" >> '" + logDir + "/calls'\n", true);
        // su: record the arguments and the environment, read the password
        // from standard input, and run the command only for the right one.
        writeFile(m_dir.filePath(QStringLiteral("bin/su")),
                  "#!/bin/sh\nL='" + logDir + "'\n"
                  "echo \"$*\" >> \"$L/su.args\"\nenv >> \"$L/su.env\"\n"
                  "IFS= read -r pw\necho \"$pw\" >> \"$L/su.stdin\"\n"
                  "[ \"$1\" = -c ] || exit 2\n[ \"$pw\" = secret ] || exit 1\nexec /bin/sh -c \"$2\"\n",
                  true);
        qputenv("PATH", m_dir.filePath(QStringLiteral("bin")).toLocal8Bit() + ":/usr/bin:/bin");

        setStatus(80);
        KSharedConfigPtr config = KSharedConfig::openConfig(QStringLiteral("velurc"));
        KConfigGroup general = config->group("General");
        general.writeEntry("statusFile", statusFile());
        config->group("Icon").writeEntry("dockIcon", false);
        config->sync();
        powerPasswordNeeded = fakePasswordNeeded;
        m_window = new Velu(config);
    }
    void cleanupTestCase() { delete m_window; }
    void init()
    {
        for (const char *name : {"calls", "su.args", "su.env", "su.stdin"})
            QFile::remove(log(name));
    }

    void defaultDecision()
    {
        // Root never needs the password; others only without a writable device.
        QTemporaryDir dir;
        const QString device = dir.filePath(QStringLiteral("apm_bios"));
        writeFile(device, QByteArray());
        QVERIFY(!defaultPowerPasswordNeeded(device));
        if (geteuid() != 0)
            QVERIFY(defaultPowerPasswordNeeded(dir.filePath(QStringLiteral("missing"))));
    }

    void suspendRunsAtOnceAndRefreshes()
    {
        passwordNeeded = false;
        setStatus(42);
        m_window->slotSuspend();
        QCOMPARE(readFile(log("calls")), QStringLiteral("apm -s\n"));
        QVERIFY(m_window->toolTip().contains(QLatin1String("42%")));
        QVERIFY(!QFile::exists(log("su.args")));
    }

    void powerOffAsksFirst_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("calls");
        QTest::newRow("no") << "No" << "";
        QTest::newRow("yes") << "Yes" << "poweroff \n";
    }
    void powerOffAsksFirst()
    {
        QFETCH(QString, answer);
        passwordNeeded = false;
        bool asked = false;
        whenModal([&](QWidget *w) {
            asked = hasLabel(w, QStringLiteral("Are you sure you want to power off your computer?"));
            QPushButton *b = buttonLike(w, answer);
            QVERIFY(b);
            b->click();
        });
        m_window->slotPowerOff();
        QVERIFY(asked);
        QTEST(readFile(log("calls")), "calls");
    }

    void passwordGoesOnlyToSuStdin()
    {
        passwordNeeded = true;
        setStatus(33);
        QStringList prompts;
        bool unexpectedQuestion = false;
        whenModal([&](QWidget *w) {
            auto *prompt = w->findChild<QLabel *>(QStringLiteral("prompt"));
            auto *field = w->findChild<QLineEdit *>(QStringLiteral("password"));
            QVERIFY(prompt && field);
            QCOMPARE(field->echoMode(), QLineEdit::Password);
            QCOMPARE(w->windowTitle(), QStringLiteral("Velu"));
            prompts << prompt->text();
            QTest::keyClicks(field, QStringLiteral("nope"));
            QTest::keyClick(field, Qt::Key_Return);
            prompts << prompt->text();
            QVERIFY(field->text().isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(prompt->text(), QStringLiteral("Please enter the root password"), 5000);
            QTest::keyClicks(field, QStringLiteral("secret"));
            // Anything asked after the password would be a second confirmation.
            whenModal([&](QWidget *next) {
                unexpectedQuestion = true;
                next->close();
            }, 1500);
            QTest::keyClick(field, Qt::Key_Return);
        });
        m_window->slotPowerOff();
        QTest::qWait(1600);
        QVERIFY(!unexpectedQuestion);
        QCOMPARE(prompts, QStringList({QStringLiteral("To power off, please enter the root password."),
                                       QStringLiteral("Wrong password")}));
        QCOMPARE(readFile(log("su.args")), QStringLiteral("-c true\n-c true\n-c poweroff\n"));
        QCOMPARE(readFile(log("su.stdin")), QStringLiteral("nope\nsecret\nsecret\n"));
        QCOMPARE(readFile(log("calls")), QStringLiteral("poweroff \n"));
        QVERIFY(!readFile(log("su.env")).contains(QLatin1String("secret")));
        QVERIFY(!readFile(log("su.env")).contains(QLatin1String("nope")));
        QVERIFY(m_window->toolTip().contains(QLatin1String("33%")));
    }

    void cancelRunsNothingAndDoesNotRefresh()
    {
        passwordNeeded = true;
        setStatus(20);
        m_window->refresh();
        setStatus(21);
        whenModal([](QWidget *w) { buttonLike(w, QStringLiteral("Cancel"))->click(); });
        m_window->slotStandby();
        QVERIFY(!QFile::exists(log("calls")));
        QVERIFY(!QFile::exists(log("su.args")));
        QVERIFY(m_window->toolTip().contains(QLatin1String("20%")));
    }

    void commandsComeFromSettings()
    {
        passwordNeeded = false;
        m_window->options().standbyCommand = QStringLiteral("apm --standby-now");
        m_window->slotStandby();
        m_window->options().standbyCommand = QStringLiteral("apm -S");
        QCOMPARE(readFile(log("calls")), QStringLiteral("apm --standby-now\n"));
    }
};

QTEST_MAIN(TestPower)
#include "test_power.moc"
