#include "notify.h"

#include "apmstatus.h"

#include <KConfigGroup>
#include <KLocalizedString>
#include <KSeparator>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSoundEffect>
#include <QSpinBox>
#include <QUrl>
#include <QVBoxLayout>

namespace {
template<typename W>
W *named(W *w, const char *name)
{
    w->setObjectName(QLatin1String(name));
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
    // A starting size; the layout grows the dialog where the font needs it.
    resize(330, 300);

    btnOK = named(new QPushButton(i18n("OK"), this), "btnOK");
    btnOK->setDefault(true);
    btnOK->setAutoDefault(true);
    lblName = named(new QLabel(i18n("Notification name:"), this), "lblName");
    txtName = named(new QLineEdit(this), "txtName");
    txtName->setWhatsThis(i18n("Use this to set the name of your notification\nThis name is not used my Velu, it is for your use only."));
    txtName->setToolTip(i18n("The name of your notification"));
    lblName->setBuddy(txtName);
    auto *topLine = named(new KSeparator(Qt::Horizontal, this), "NoName");
    lblCharge = named(new QLabel(i18n("When there is"), this), "lblCharge");
    cmbCompare = named(new QComboBox(this), "cmbCompare");
    cmbCompare->addItems({i18n("less than"), i18n("exactly"), i18n("more than")});
    spnPercent = named(new QSpinBox(this), "spnPercent");
    spnPercent->setRange(0, 100);
    lblPercent = named(new QLabel(i18n("of battery charge remaining:"), this), "lblPercent");
    chkNotify = named(new QCheckBox(i18n("Notify me with a message box"), this), "chkNotify");
    chkBeep = named(new QCheckBox(i18n("Beep the system speaker"), this), "chkBeep");
    chkSuspend = named(new QCheckBox(i18n("Suspend my computer"), this), "chkSuspend");
    chkStandby = named(new QCheckBox(i18n("Put my computer in to standby"), this), "chkStandby");
    chkPoweroff = named(new QCheckBox(i18n("Power off my computer"), this), "chkPoweroff");
    txtCommand = named(new QLineEdit(this), "txtCommand");
    auto *lblCommand = named(new QLabel(i18n("Run a command:"), this), "NoName");
    lblCommand->setBuddy(txtCommand);
    btnCommand = named(new QPushButton(i18n("Browse..."), this), "btnCommand");
    auto *bottomLine = named(new KSeparator(Qt::Horizontal, this), "NoName");
    txtSound = named(new QLineEdit(this), "txtSound");
    auto *lblSound = named(new QLabel(i18n("Play a sound:"), this), "llblSound");
    lblSound->setBuddy(txtSound);
    btnSound = named(new QPushButton(i18n("Browse..."), this), "btnSound");
    btnCancel = named(new QPushButton(i18n("Cancel"), this), "NoName");
    cmbUnits = named(new QComboBox(this), "cmbUnits");
    cmbUnits->addItems({i18n("percent"), i18n("minutes"), i18n("seconds")});

    auto *page = new QVBoxLayout(this);
    auto *nameRow = new QHBoxLayout;
    nameRow->addWidget(lblName);
    nameRow->addWidget(txtName, 1);
    page->addLayout(nameRow);
    page->addWidget(topLine);
    auto *conditionRow = new QHBoxLayout;
    conditionRow->addWidget(lblCharge);
    conditionRow->addWidget(cmbCompare);
    conditionRow->addWidget(spnPercent);
    conditionRow->addWidget(cmbUnits);
    conditionRow->addStretch();
    page->addLayout(conditionRow);
    page->addWidget(lblPercent);
    for (QCheckBox *c : {chkNotify, chkBeep, chkStandby, chkSuspend, chkPoweroff})
        page->addWidget(c, 0, Qt::AlignLeft);
    auto *programs = new QGridLayout;
    programs->setColumnStretch(1, 1);
    programs->addWidget(lblCommand, 0, 0);
    programs->addWidget(txtCommand, 0, 1);
    programs->addWidget(btnCommand, 0, 2);
    programs->addWidget(lblSound, 1, 0);
    programs->addWidget(txtSound, 1, 1);
    programs->addWidget(btnSound, 1, 2);
    page->addLayout(programs);
    page->addStretch();
    page->addWidget(bottomLine);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOK);
    buttons->addWidget(btnCancel);
    page->addLayout(buttons);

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
