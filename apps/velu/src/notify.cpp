#include "notify.h"

#include "apmstatus.h"

#include <KConfigGroup>
#include <KLocalizedString>
#include <KSeparator>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSoundEffect>
#include <QSpinBox>
#include <QUrl>

namespace {
template<typename W>
W *place(W *w, const char *name, int x, int y, int width, int height)
{
    w->setObjectName(QLatin1String(name));
    w->setGeometry(x, y, width, height);
    w->setMinimumSize(0, 0);
    return w;
}

QString groupName(const notifyRecord *n)
{
    return QStringLiteral("notification") + QString::number(n->number);
}
}

notifydialog::notifydialog()
    : QDialog(nullptr)
{
    setModal(true);
    setWindowTitle(i18n("Notification Properties"));
    setGeometry(0, 0, 330, 300);
    setMinimumSize(0, 0);

    btnOK = place(new QPushButton(i18n("OK"), this), "btnOK", 155, 270, 80, 25);
    btnOK->setDefault(true);
    btnOK->setAutoDefault(true);
    lblName = place(new QLabel(i18n("Notification name:"), this), "lblName", 10, 5, 110, 20);
    txtName = place(new QLineEdit(this), "txtName", 120, 5, 200, 20);
    txtName->setWhatsThis(i18n("Use this to set the name of your notification\nThis name is not used my Velu, it is for your use only."));
    txtName->setToolTip(i18n("The name of your notification"));
    place(new KSeparator(Qt::Horizontal, this), "NoName", 1, 24, 340, 20);
    lblCharge = place(new QLabel(i18n("When there is"), this), "lblCharge", 10, 45, 90, 20);
    cmbCompare = place(new QComboBox(this), "cmbCompare", 100, 43, 80, 25);
    cmbCompare->addItems({i18n("less than"), i18n("exactly"), i18n("more than")});
    spnPercent = place(new QSpinBox(this), "spnPercent", 185, 45, 45, 20);
    spnPercent->setRange(0, 100);
    lblPercent = place(new QLabel(i18n("of battery charge remaining:"), this), "lblPercent", 10, 70, 175, 15);
    chkNotify = place(new QCheckBox(i18n("Notify me with a message box"), this), "chkNotify", 10, 90, 300, 20);
    chkBeep = place(new QCheckBox(i18n("Beep the system speaker"), this), "chkBeep", 10, 110, 300, 20);
    chkSuspend = place(new QCheckBox(i18n("Suspend my computer"), this), "chkSuspend", 10, 150, 300, 20);
    chkStandby = place(new QCheckBox(i18n("Put my computer in to standby"), this), "chkStandby", 10, 130, 300, 20);
    chkPoweroff = place(new QCheckBox(i18n("Power off my computer"), this), "chkPoweroff", 10, 170, 300, 20);
    txtCommand = place(new QLineEdit(this), "txtCommand", 110, 195, 145, 20);
    place(new QLabel(i18n("Run a command:"), this), "NoName", 10, 195, 100, 20);
    btnCommand = place(new QPushButton(i18n("Browse..."), this), "btnCommand", 265, 195, 60, 20);
    place(new KSeparator(Qt::Horizontal, this), "NoName", 0, 250, 330, 20);
    txtSound = place(new QLineEdit(this), "txtSound", 110, 225, 145, 20);
    place(new QLabel(i18n("Play a sound:"), this), "llblSound", 10, 225, 100, 20);
    btnSound = place(new QPushButton(i18n("Browse..."), this), "btnSound", 265, 225, 60, 20);
    btnCancel = place(new QPushButton(i18n("Cancel"), this), "NoName", 240, 270, 85, 25);
    cmbUnits = place(new QComboBox(this), "cmbUnits", 235, 43, 90, 25);
    cmbUnits->addItems({i18n("percent"), i18n("minutes"), i18n("seconds")});

    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnCommand, &QPushButton::clicked, this, &notifydialog::browseCommand);
    connect(btnSound, &QPushButton::clicked, this, &notifydialog::browseSound);
    connect(cmbUnits, QOverload<int>::of(&QComboBox::activated), this, &notifydialog::unitSelected);
}

void notifydialog::browseCommand()
{
    const QString file = QFileDialog::getOpenFileName();
    if (!file.isEmpty())
        txtCommand->setText(file);
}

void notifydialog::browseSound()
{
    const QString file = QFileDialog::getOpenFileName();
    if (!file.isEmpty())
        txtSound->setText(file);
}

void notifydialog::unitSelected(int unit)
{
    spnPercent->setRange(0, unit == 0 ? 100 : 999);
}

notifyLib::notifyLib(KSharedConfigPtr config)
    : m_config(std::move(config))
{
}

bool notifyLib::testNotification(notifyRecord *n)
{
    int value;
    switch (n->unit) {
    case 1: value = minutesLeft(); break;
    case 2: value = secondsLeft(); break;
    default: value = currentAPMStatus().percentage; break;
    }
    bool condition;
    switch (n->comparison) {
    case 0: condition = value < n->threshold; break;
    case 1: condition = value == n->threshold; break;
    case 2: condition = value > n->threshold; break;
    default: condition = false; break;
    }
    if (batteryStatusByte(currentAPMStatus()) == 0xff)
        condition = false;
    if (n->fired && !condition)
        n->fired = false;
    return condition && !n->fired;
}

void notifyLib::fireNotification(notifyRecord *n)
{
    // Set first: a tick running while this rule's message box is open must
    // not fire it again.
    n->fired = true;

    if (n->beep)
        QApplication::beep();

    if (n->notify) {
        QString prefix, suffix, word;
        switch (n->unit) {
        case 1: prefix = i18n("Your battery has "); suffix = i18n(" minutes remaining."); break;
        case 2: prefix = i18n("Your battery has "); suffix = i18n(" seconds remaining."); break;
        default: prefix = i18n("Your battery charge is "); suffix = i18n("%."); break;
        }
        switch (n->comparison) {
        case 0: word = i18n("less than"); break;
        case 1: word = i18n("exactly"); break;
        case 2: word = i18n("greater than"); break;
        default: break;
        }
        const QString message = prefix + word + QLatin1Char(' ') + QString::number(n->threshold) + suffix;
        QMessageBox::information(nullptr, i18n("Notification"), message, QMessageBox::Ok);
    }

    // The command text is the program's name, found along the search path;
    // a detached start leaves nothing for the applet to reap.
    if (!n->command.isEmpty())
        QProcess::startDetached(n->command, QStringList());

    if (!n->sound.isEmpty())
        playSound(n->sound);

    if (n->standby)
        Q_EMIT standbyComputer();
    if (n->suspend)
        Q_EMIT suspendComputer();
    if (n->powerOff)
        Q_EMIT powerOffComputer();
}

void notifyLib::playSound(const QString &file)
{
    auto *effect = new QSoundEffect(this);
    // Without a working audio output the sound is skipped.
    connect(effect, &QSoundEffect::statusChanged, effect, [effect] {
        if (effect->status() == QSoundEffect::Ready)
            effect->play();
        else if (effect->status() == QSoundEffect::Error)
            effect->deleteLater();
    });
    connect(effect, &QSoundEffect::playingChanged, effect, [effect] {
        if (!effect->isPlaying())
            effect->deleteLater();
    });
    effect->setSource(QUrl::fromLocalFile(file));
}

void notifyLib::loadNotification(notifyRecord *n, bool fromTemplate)
{
    const KConfigGroup g = m_config->group(fromTemplate ? QStringLiteral("notificationTemplate") : groupName(n));
    n->name = g.readEntry("name", QStringLiteral("Untitled Notification"));
    n->threshold = g.readEntry("threshold", 10);
    n->comparison = g.readEntry("comparison", 0);
    n->unit = g.readEntry("unit", 0);
    n->command = g.readEntry("command", QString());
    n->sound = g.readEntry("sound", QString());
    n->notify = g.readEntry("notify", true);
    n->beep = g.readEntry("beep", true);
    n->standby = g.readEntry("standbyComputer", false);
    n->suspend = g.readEntry("suspendComputer", false);
    n->powerOff = g.readEntry("powerOffComputer", false);
    n->fired = false;
}

void notifyLib::saveNotification(notifyRecord *n)
{
    KConfigGroup g = m_config->group(groupName(n));
    g.writeEntry("name", n->name, KConfig::Persistent | KConfig::Global);
    g.writeEntry("threshold", n->threshold);
    g.writeEntry("comparison", n->comparison);
    g.writeEntry("unit", n->unit);
    g.writeEntry("command", n->command);
    g.writeEntry("sound", n->sound);
    g.writeEntry("notify", n->notify);
    g.writeEntry("beep", n->beep);
    g.writeEntry("standbyComputer", n->standby);
    g.writeEntry("suspendComputer", n->suspend);
    g.writeEntry("powerOffComputer", n->powerOff);
    m_config->sync();
}

bool notifyLib::editNotification(notifyRecord *n)
{
    txtName->setText(n->name);
    cmbCompare->setCurrentIndex(n->comparison);
    cmbUnits->setCurrentIndex(n->unit);
    unitSelected(n->unit);
    spnPercent->setValue(n->threshold);
    chkNotify->setChecked(n->notify);
    chkBeep->setChecked(n->beep);
    chkStandby->setChecked(n->standby);
    chkSuspend->setChecked(n->suspend);
    chkPoweroff->setChecked(n->powerOff);
    txtCommand->setText(n->command);
    txtSound->setText(n->sound);

    if (exec() != QDialog::Accepted)
        return false;

    n->name = txtName->text();
    n->comparison = cmbCompare->currentIndex();
    n->threshold = spnPercent->value();
    n->unit = cmbUnits->currentIndex();
    n->notify = chkNotify->isChecked();
    n->beep = chkBeep->isChecked();
    n->standby = chkStandby->isChecked();
    n->suspend = chkSuspend->isChecked();
    n->powerOff = chkPoweroff->isChecked();
    n->command = txtCommand->text();
    n->sound = txtSound->text();
    return true;
}
