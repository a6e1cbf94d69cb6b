// Settings round trip through the configuration files, and the options
// dialog's behaviour under clicks.
#include "modal.h"
#include "options.h"

#include <KColorButton>
#include <KConfigGroup>
#include <KIconButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

namespace {
notifyRecord *makeRule(const QString &name, int threshold)
{
    auto *n = new notifyRecord;
    n->name = name;
    n->threshold = threshold;
    return n;
}

void clickCentre(QWidget *w)
{
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

QStringList names(const optionRecord &o)
{
    QStringList out;
    for (notifyRecord *n = o.notifications; n; n = n->next)
        out << n->name + QLatin1Char('#') + QString::number(n->number);
    return out;
}

QString fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The settings as the applet reads them at start, through a configuration
// object of their own.
struct Settings {
    KSharedConfigPtr config;
    notifyLib lib;
    optionRecord o;
    explicit Settings(const KSharedConfigPtr &c)
        : config(c)
        , lib(c)
    {
        readSettings(o, lib, config);
    }
};
}

class TestOptions : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString configDir() const { return m_dir.filePath(QStringLiteral("XDG_CONFIG_HOME")); }

    KSharedConfigPtr freshConfig()
    {
        // A new object each time, so that reading really goes to the files.
        return KSharedConfig::openConfig(QStringLiteral("velurc"), KConfig::FullConfig);
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg(m_dir.path());
        QDir().mkpath(configDir());
    }
    void init()
    {
        QFile::remove(configDir() + QStringLiteral("/velurc"));
        QFile::remove(configDir() + QStringLiteral("/kdeglobals"));
    }

    void defaults()
    {
        Settings read(freshConfig());
        auto &[config, lib, o] = read;
        QCOMPARE(o.updateInterval, 40000u);
        QVERIFY(o.showIcon);
        QVERIFY(o.dockIcon);
        QVERIFY(!o.transBackground);
        QCOMPARE(o.lowFadeColour, QRgb(0xff8080));
        QCOMPARE(o.highFadeColour, QRgb(0x80ff80));
        QCOMPARE(o.backColour, QRgb(0x808080));
        QVERIFY(!o.notifications);
        const QStringList files{QStringLiteral("velu_unknown.xpm"), QStringLiteral("velu_high.xpm"),
                                QStringLiteral("velu_low.xpm"), QStringLiteral("velu_critical.xpm"),
                                QStringLiteral("velu_charging.gif")};
        for (int k = 0; k < iconSlotCount; ++k) {
            QCOMPARE(o.icons[k].fileName, files[k]);
            QVERIFY(!o.icons[k].loaded);
        }
        QCOMPARE(o.statusFile, QStringLiteral("/proc/apm"));
        QCOMPARE(o.standbyCommand, QStringLiteral("apm -S"));
        QCOMPARE(o.suspendCommand, QStringLiteral("apm -s"));
        QCOMPARE(o.powerOffCommand, QStringLiteral("poweroff"));
        QCOMPARE(o.powerDevice, QStringLiteral("/dev/apm_bios"));
    }

    void roundTrip()
    {
        {
            Settings read(freshConfig());
            auto &[config, lib, o] = read;
            o.updateInterval = 120000;
            o.showIcon = true;
            o.dockIcon = false;
            o.lowFadeColour = 0x102030;
            o.highFadeColour = 0x405060;
            o.backColour = 0x708090;
            o.transBackground = true;
            for (int k = 0; k < iconSlotCount; ++k)
                o.icons[k].fileName = QStringLiteral("icon%1.xpm").arg(k);
            notifyRecord *a = makeRule(QStringLiteral("first"), 5);
            a->comparison = 2;
            a->unit = 1;
            a->command = QStringLiteral("warn-me");
            a->sound = QStringLiteral("/tmp/ding.wav");
            a->notify = false;
            a->beep = true;
            a->standby = true;
            notifyRecord *b = makeRule(QStringLiteral("second"), 3);
            b->number = 1;
            b->suspend = b->powerOff = true;
            a->next = b;
            o.notifications = a;
            writeSettings(o, lib, config);
        }

        const QString rc = fileText(configDir() + QStringLiteral("/velurc"));
        for (const char *expected : {"[General]", "updateInterval=120000", "notifications=2", "[Icon]",
                                     "showIcon=true", "dockIcon=false", "unknownIcon=icon0.xpm",
                                     "highIcon=icon1.xpm", "lowIcon=icon2.xpm", "critIcon=icon3.xpm",
                                     "chargeIcon=icon4.xpm", "lowFadeColour=16,32,48", "highFadeColour=64,80,96",
                                     "transBackground=true", "backColour=112,128,144", "[notification0]",
                                     "threshold=5", "comparison=2", "unit=1", "command=warn-me",
                                     "standbyComputer=true", "suspendComputer=false", "[notification1]",
                                     "powerOffComputer=true"})
            QVERIFY2(rc.contains(QLatin1String(expected)), expected);
        // The rule's name is a global entry.
        QVERIFY(fileText(configDir() + QStringLiteral("/kdeglobals")).contains(QLatin1String("name=first")));

        KSharedConfigPtr config = freshConfig();
        config->reparseConfiguration();
        notifyLib lib(config);
        optionRecord o;
        readSettings(o, lib, config);
        QCOMPARE(o.updateInterval, 120000u);
        QVERIFY(!o.dockIcon);
        QCOMPARE(o.lowFadeColour, QRgb(0x102030));
        QCOMPARE(o.highFadeColour, QRgb(0x405060));
        QCOMPARE(o.backColour, QRgb(0x708090));
        QVERIFY(o.transBackground);
        for (int k = 0; k < iconSlotCount; ++k)
            QCOMPARE(o.icons[k].fileName, QStringLiteral("icon%1.xpm").arg(k));
        QCOMPARE(names(o), QStringList({QStringLiteral("first#0"), QStringLiteral("second#1")}));
        const notifyRecord *a = o.notifications;
        QCOMPARE(a->threshold, 5);
        QCOMPARE(a->comparison, 2);
        QCOMPARE(a->unit, 1);
        QCOMPARE(a->command, QStringLiteral("warn-me"));
        QCOMPARE(a->sound, QStringLiteral("/tmp/ding.wav"));
        QVERIFY(!a->notify && a->beep && a->standby && !a->suspend && !a->powerOff && !a->fired);
        QVERIFY(a->next->suspend && a->next->powerOff);
    }

    void removeRenumbersAndShrinks()
    {
        Settings read(freshConfig());
        auto &[config, lib, o] = read;
        o.notifications = makeRule(QStringLiteral("a"), 1);
        o.notifications->next = makeRule(QStringLiteral("b"), 2);
        o.notifications->next->next = makeRule(QStringLiteral("c"), 3);
        optionsDialog dialog(&o, &lib);
        dialog.show();
        QCOMPARE(names(o), QStringList({QStringLiteral("a#0"), QStringLiteral("b#1"), QStringLiteral("c#2")}));
        writeSettings(o, lib, config);

        auto *list = dialog.findChild<QListWidget *>(QStringLiteral("list"));
        auto *remove = dialog.findChild<QPushButton *>(QStringLiteral("remove"));
        list->setCurrentRow(1);
        QVERIFY(remove->isEnabled());
        remove->click();
        QCOMPARE(names(o), QStringList({QStringLiteral("a#0"), QStringLiteral("c#1")}));
        QCOMPARE(list->count(), 2);
        writeSettings(o, lib, config);

        const QString rc = fileText(configDir() + QStringLiteral("/velurc"));
        QVERIFY(rc.contains(QLatin1String("notifications=2")));
        QVERIFY(rc.contains(QLatin1String("[notification2]")));   // left behind, no longer read
        KSharedConfigPtr again = freshConfig();
        again->reparseConfiguration();
        optionRecord back;
        readSettings(back, lib, again);
        QCOMPARE(names(back), QStringList({QStringLiteral("a#0"), QStringLiteral("c#1")}));
        QCOMPARE(back.notifications->next->threshold, 3);
    }

    void intervalAndApply()
    {
        Settings read(freshConfig());
        auto &[config, lib, o] = read;
        o.icons[2].loaded = true;
        optionsDialog dialog(&o, &lib);
        QStringList order;
        connect(&dialog, &optionsDialog::applyButtonPressed, this, [&] { order << QString::number(o.updateInterval); });
        dialog.show();
        auto *spin = dialog.findChild<QSpinBox *>(QStringLiteral("interval"));
        QCOMPARE(spin->value(), 40);
        QCOMPARE(spin->minimum(), 10);
        QCOMPARE(spin->maximum(), 999);
        spin->setFocus();
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(spin->value(), 50);
        clickCentre(dialog.findChild<QPushButton *>(QStringLiteral("apply")));
        QCOMPARE(o.updateInterval, 50000u);
        // The record was updated before anyone else heard of the apply.
        QCOMPARE(order, QStringList({QStringLiteral("50000")}));
        QVERIFY(!o.icons[2].loaded);
        QVERIFY(dialog.isVisible());
    }

    void enablingRules()
    {
        Settings read(freshConfig());
        auto &[config, lib, o] = read;
        optionsDialog dialog(&o, &lib);
        dialog.show();
        auto *tabs = dialog.findChild<QTabWidget *>();
        tabs->setCurrentIndex(2);
        auto *show = dialog.findChild<QCheckBox *>(QStringLiteral("show"));
        auto *dock = dialog.findChild<QCheckBox *>(QStringLiteral("dock"));
        auto *transparent = dialog.findChild<QCheckBox *>(QStringLiteral("transparent"));
        auto *background = dialog.findChild<KColorButton *>(QStringLiteral("background"));
        QVERIFY(show->isChecked() && dock->isEnabled());
        QVERIFY(background->isEnabled());

        clickCentre(show);
        QVERIFY(!show->isChecked());
        QVERIFY(!dock->isEnabled());
        clickCentre(show);
        QVERIFY(dock->isEnabled());

        clickCentre(transparent);
        QVERIFY(!background->isEnabled());
        bool labelDisabled = false;
        for (QLabel *l : dialog.findChildren<QLabel *>())
            if (l->text() == QLatin1String("Background Colour"))
                labelDisabled = !l->isEnabled();
        QVERIFY(labelDisabled);
        clickCentre(transparent);
        QVERIFY(background->isEnabled());

        clickCentre(show);
        clickCentre(transparent);
        clickCentre(dialog.findChild<QPushButton *>(QStringLiteral("apply")));
        QVERIFY(!o.showIcon);
        QVERIFY(o.transBackground);
    }

    void listButtons()
    {
        Settings read(freshConfig());
        auto &[config, lib, o] = read;
        o.notifications = makeRule(QStringLiteral("only"), 10);
        optionsDialog dialog(&o, &lib);
        QSignalSpy cancelled(&dialog, &optionsDialog::cancelButtonPressed);
        dialog.show();
        dialog.findChild<QTabWidget *>()->setCurrentIndex(1);
        auto *list = dialog.findChild<QListWidget *>(QStringLiteral("list"));
        auto *add = dialog.findChild<QPushButton *>(QStringLiteral("add"));
        auto *edit = dialog.findChild<QPushButton *>(QStringLiteral("edit"));
        auto *remove = dialog.findChild<QPushButton *>(QStringLiteral("remove"));
        QVERIFY(!edit->isEnabled() && !remove->isEnabled());

        // Selecting an entry with the mouse enables Edit and Remove.
        const QRect itemRect = list->visualItemRect(list->item(0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, itemRect.center());
        QVERIFY(edit->isEnabled() && remove->isEnabled());

        // Adding and cancelling the editor changes nothing.
        whenModal([](QWidget *w) { static_cast<QDialog *>(w)->reject(); });
        clickCentre(add);
        QCOMPARE(names(o), QStringList({QStringLiteral("only#0")}));

        // Adding and accepting appends the rule, from the template, and selects it.
        whenModal([](QWidget *w) { w->findChild<QPushButton *>(QStringLiteral("btnOK"))->click(); });
        clickCentre(add);
        QCOMPARE(names(o), QStringList({QStringLiteral("only#0"), QStringLiteral("Untitled Notification#1")}));
        QCOMPARE(list->currentRow(), 1);
        QCOMPARE(list->item(1)->text(), QStringLiteral("Untitled Notification"));

        // Removing every entry leaves Edit and Remove disabled.
        clickCentre(remove);
        list->setCurrentRow(0);
        clickCentre(remove);
        QVERIFY(!o.notifications);
        QCOMPARE(list->count(), 0);
        QVERIFY(!edit->isEnabled() && !remove->isEnabled());

        // Cancel keeps what was done to the list in memory.
        whenModal([](QWidget *w) { w->findChild<QPushButton *>(QStringLiteral("btnOK"))->click(); });
        clickCentre(add);
        clickCentre(dialog.findChild<QPushButton *>(QStringLiteral("cancel")));
        QCOMPARE(cancelled.count(), 1);
        QCOMPARE(names(o), QStringList({QStringLiteral("Untitled Notification#0")}));
    }

    void iconButtonsCarryFileNames()
    {
        Settings read(freshConfig());
        auto &[config, lib, o] = read;
        optionsDialog dialog(&o, &lib);
        dialog.show();
        QCOMPARE(dialog.findChild<KIconButton *>(QStringLiteral("critIcon"))->icon(), QStringLiteral("velu_critical.xpm"));
        dialog.findChild<KIconButton *>(QStringLiteral("lowIcon"))->setIcon(QStringLiteral("/tmp/other.xpm"));
        o.icons[2].loaded = true;
        clickCentre(dialog.findChild<QPushButton *>(QStringLiteral("apply")));
        QCOMPARE(o.icons[2].fileName, QStringLiteral("/tmp/other.xpm"));
        QVERIFY(!o.icons[2].loaded);
        QCOMPARE(o.icons[3].fileName, QStringLiteral("velu_critical.xpm"));
    }
};

QTEST_MAIN(TestOptions)
#include "test_options.moc"
