#include "options.h"

#include <KColorButton>
#include <KConfigGroup>
#include <KIconButton>
#include <KLocalizedString>
#include <QCheckBox>
#include <QColor>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

const char *const iconKeys[iconSlotCount] = {"unknownIcon", "highIcon", "lowIcon", "critIcon", "chargeIcon"};

namespace {
const char *const iconDefaults[iconSlotCount] = {"velu_unknown.xpm", "velu_high.xpm", "velu_low.xpm",
                                                 "velu_critical.xpm", "velu_charging.gif"};
const QColor lowFadeDefault(255, 128, 128);
const QColor highFadeDefault(128, 255, 128);
const QColor backDefault(128, 128, 128);

QRgb rgb24(const QColor &c) { return c.rgb() & 0xffffff; }
QColor colourOf(QRgb v) { return QColor(qRed(v), qGreen(v), qBlue(v)); }
}

optionRecord::~optionRecord() { clearNotifications(); }

void optionRecord::clearNotifications()
{
    while (notifications) {
        notifyRecord *next = notifications->next;
        delete notifications;
        notifications = next;
    }
}

void readSettings(optionRecord &o, notifyLib &notifier, const KSharedConfigPtr &config)
{
    const KConfigGroup general = config->group("General");
    o.updateInterval = general.readEntry("updateInterval", 40000u);
    const unsigned count = general.readEntry("notifications", 0u);
    o.statusFile = general.readEntry("statusFile", QStringLiteral("/proc/apm"));
    o.standbyCommand = general.readEntry("standbyCommand", QStringLiteral("apm -S"));
    o.suspendCommand = general.readEntry("suspendCommand", QStringLiteral("apm -s"));
    o.powerOffCommand = general.readEntry("powerOffCommand", QStringLiteral("poweroff"));
    o.powerDevice = general.readEntry("powerDevice", QStringLiteral("/dev/apm_bios"));

    o.clearNotifications();
    notifyRecord **tail = &o.notifications;
    for (unsigned i = 0; i < count; ++i) {
        auto *n = new notifyRecord;
        n->number = int(i);
        notifier.loadNotification(n, false);
        *tail = n;
        tail = &n->next;
    }

    const KConfigGroup icon = config->group("Icon");
    o.showIcon = icon.readEntry("showIcon", true);
    o.dockIcon = icon.readEntry("dockIcon", true);
    for (int k = 0; k < iconSlotCount; ++k) {
        o.icons[k].fileName = icon.readEntry(iconKeys[k], QString::fromLatin1(iconDefaults[k]));
        o.icons[k].loaded = false;
    }
    o.lowFadeColour = rgb24(icon.readEntry("lowFadeColour", lowFadeDefault));
    o.highFadeColour = rgb24(icon.readEntry("highFadeColour", highFadeDefault));
    o.backColour = rgb24(icon.readEntry("backColour", backDefault));
    o.transBackground = icon.readEntry("transBackground", false);
}

void writeSettings(optionRecord &o, notifyLib &notifier, const KSharedConfigPtr &config)
{
    unsigned count = 0;
    for (notifyRecord *n = o.notifications; n; n = n->next, ++count)
        notifier.saveNotification(n);

    KConfigGroup general = config->group("General");
    general.writeEntry("updateInterval", o.updateInterval);
    general.writeEntry("notifications", count);

    KConfigGroup icon = config->group("Icon");
    icon.writeEntry("showIcon", o.showIcon);
    icon.writeEntry("dockIcon", o.dockIcon);
    for (int k : {0, 3, 2, 1, 4})   // unknown, critical, low, high, charging
        icon.writeEntry(iconKeys[k], o.icons[k].fileName);
    icon.writeEntry("lowFadeColour", colourOf(o.lowFadeColour));
    icon.writeEntry("highFadeColour", colourOf(o.highFadeColour));
    icon.writeEntry("transBackground", o.transBackground);
    icon.writeEntry("backColour", colourOf(o.backColour));
    config->sync();
}

namespace {
// Shows the picture a slot's file name stands for on its chooser button; the
// applet's own pictures are found where the meter finds them, not only in
// the desktop's icon theme.
void showSlotIcon(KIconButton *button, const QString &fileName)
{
    button->setIcon(fileName);
    iconSlot probe;
    probe.fileName = fileName;
    loadIconSlot(probe, iconDirectories());
    const QPixmap picture(probe.path);
    if (!picture.isNull())
        button->QPushButton::setIcon(QIcon(picture));
}
}

optionsDialog::optionsDialog(optionRecord *options, notifyLib *notifier)
    : QDialog(nullptr)
    , m_options(options)
    , m_notifier(notifier)
{
    setWindowTitle(i18n("Velu Options"));
    // The layouts grow the dialog beyond this where the font needs it.
    resize(350, 350);

    auto *frame = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    frame->addWidget(m_tabs, 1);
    auto *buttons = new QHBoxLayout;
    frame->addLayout(buttons);
    buttons->addStretch();
    m_apply = new QPushButton(QStringLiteral("Apply"), this);
    m_apply->setObjectName(QStringLiteral("apply"));
    buttons->addWidget(m_apply);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(m_cancel);
    // Copying the controls into the record must come before anyone else
    // hears of the apply.
    connect(this, &optionsDialog::aboutToShow, this, &optionsDialog::loadConfig);
    connect(this, &optionsDialog::applyButtonPressed, this, &optionsDialog::saveConfig);
    connect(m_apply, &QPushButton::clicked, this, &optionsDialog::applyButtonPressed);
    connect(m_cancel, &QPushButton::clicked, this, &optionsDialog::reject);

    // General
    auto *general = new QWidget;
    general->setObjectName(QStringLiteral("generalTab"));
    auto *generalBox = new QVBoxLayout(general);
    auto *intervalRow = new QHBoxLayout;
    generalBox->addLayout(intervalRow);
    generalBox->addStretch();
    m_interval = new QSpinBox(general);
    m_interval->setObjectName(QStringLiteral("interval"));
    m_interval->setRange(10, 999);
    m_interval->setSingleStep(10);
    m_interval->setToolTip(i18n("Sets the number of seconds between status icon updates"));
    intervalRow->addWidget(m_interval);
    auto *intervalLabel = new QLabel(i18n("Seconds between icon &updates"), general);
    intervalLabel->setBuddy(m_interval);
    intervalLabel->setWhatsThis(i18n("This spinbox sets the number of seconds between status icon updates.\nYour notifications are also checked at this frequency."));
    intervalLabel->setToolTip(i18n("Sets the number of seconds between status icon updates"));
    intervalRow->addWidget(intervalLabel);
    intervalRow->addStretch();
    m_tabs->addTab(general, i18n("&General"));

    // Notification
    auto *notification = new QWidget;
    notification->setObjectName(QStringLiteral("notificationTab"));
    auto *notificationRow = new QHBoxLayout(notification);
    m_list = new QListWidget(notification);
    m_list->setObjectName(QStringLiteral("list"));
    m_list->setWhatsThis(i18n("This is a list of your notifications. You can\nmanipulate this list with the buttons to the right."));
    m_list->setToolTip(i18n("List of your notifications"));
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0)
            somethingSelected();
    });
    connect(m_list, &QListWidget::itemActivated, this, &optionsDialog::slotEdit);
    notificationRow->addWidget(m_list, 1);
    auto *listButtons = new QVBoxLayout;
    notificationRow->addLayout(listButtons);
    m_add = new QPushButton(i18n("&Add..."), notification);
    m_add->setObjectName(QStringLiteral("add"));
    m_add->setWhatsThis(i18n("This button adds a new notification and brings up a\ndialog that allows you to edit your new notification"));
    m_add->setToolTip(i18n("Adds a new notification"));
    connect(m_add, &QPushButton::clicked, this, &optionsDialog::slotAdd);
    m_edit = new QPushButton(i18n("&Edit..."), notification);
    m_edit->setObjectName(QStringLiteral("edit"));
    m_edit->setEnabled(false);
    m_edit->setWhatsThis(i18n("This button brings up a dialog that allows\nyou to edit the selected notification."));
    m_edit->setToolTip(i18n("Edits the selected notification"));
    connect(m_edit, &QPushButton::clicked, this, &optionsDialog::slotEdit);
    m_remove = new QPushButton(i18n("&Remove"), notification);
    m_remove->setObjectName(QStringLiteral("remove"));
    m_remove->setEnabled(false);
    m_remove->setWhatsThis(i18n("This button removes the selected notification\n<red><b>Once it is removed there is no way to restore it"));
    m_remove->setToolTip(i18n("Removes the selected notification"));
    connect(m_remove, &QPushButton::clicked, this, &optionsDialog::slotRemove);
    for (QPushButton *b : {m_add, m_edit, m_remove})
        listButtons->addWidget(b);
    listButtons->addStretch();
    m_tabs->addTab(notification, i18n("&Notification"));

    // Status Icon
    auto *iconTab = new QWidget;
    iconTab->setObjectName(QStringLiteral("iconTab"));
    auto *iconPage = new QVBoxLayout(iconTab);
    m_show = new QCheckBox(i18n("&Show a status icon"), iconTab);
    m_show->setObjectName(QStringLiteral("show"));
    m_show->setWhatsThis(i18n("Select this check box if you want the battery meter icon.\nThis should almost always be checked, Velu is pretty dull without it."));
    m_show->setToolTip(i18n("Show the battery status icon"));
    connect(m_show, &QCheckBox::clicked, this, &optionsDialog::somethingChecked);
    iconPage->addWidget(m_show, 0, Qt::AlignLeft);
    m_dock = new QCheckBox(i18n("&Dock the status icon on the panel"), iconTab);
    m_dock->setObjectName(QStringLiteral("dock"));
    m_dock->setWhatsThis(i18n("Select this to dock the battery status icon on to the KDE panel"));
    m_dock->setToolTip(i18n("Dock the status icon on to the KDE panel"));
    iconPage->addWidget(m_dock, 0, Qt::AlignLeft);

    auto *icons = new QGroupBox(i18n("Icons:"), iconTab);
    iconPage->addWidget(icons);
    auto *iconsBox = new QVBoxLayout(icons);
    iconsBox->setContentsMargins(8, 8, 8, 8);
    iconsBox->addSpacing(8);
    auto *grid = new QGridLayout;
    iconsBox->addLayout(grid);
    for (int c = 0; c < 4; ++c)
        grid->setColumnStretch(c, 1);
    auto centred = [grid](QWidget *w, int row, int column) {
        auto *cell = new QHBoxLayout;
        cell->addStretch();
        cell->addWidget(w);
        cell->addStretch();
        grid->addLayout(cell, row, column);
    };
    const QString titles[] = {i18n("Critical"), i18n("Low"), i18n("High"), i18n("Charging"), i18n("Unknown")};
    const int slots[] = {3, 2, 1, 4, 0};
    for (int column = 0; column < 5; ++column) {
        centred(new QLabel(titles[column], icons), 0, column);
        auto *button = new KIconButton(icons);
        button->setObjectName(QString::fromLatin1(iconKeys[slots[column]]));
        button->setIconType(KIconLoader::Panel, KIconLoader::Any, true);
        // The meter pictures are 16 x 24: room for them at their own size.
        button->setButtonIconSize(24);
        button->setMinimumSize(button->sizeHint().expandedTo(QSize(30, 30)));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        m_iconButtons[slots[column]] = button;
        centred(button, 1, column);
    }

    auto *colours = new QGroupBox(i18n("Icon Colors"), iconTab);
    iconPage->addWidget(colours);
    iconPage->addStretch();
    auto *colourGrid = new QGridLayout(colours);
    colourGrid->setColumnStretch(0, 1);
    m_transparent = new QCheckBox(i18n("Transparent Background"), colours);
    m_transparent->setObjectName(QStringLiteral("transparent"));
    m_transparent->setWhatsThis(i18n("Select this if you want the background of\nthe battery charge meter to be transparent"));
    m_transparent->setToolTip(i18n("Selects if the status icon will have a transparent background"));
    connect(m_transparent, &QCheckBox::clicked, this, &optionsDialog::somethingChecked);
    colourGrid->addWidget(m_transparent, 0, 0, 1, 2, Qt::AlignLeft);

    auto colourRow = [colours, colourGrid](const QString &text, int row, const QString &help, const QString &tip,
                                           const char *name, QLabel **labelOut) {
        auto *label = new QLabel(text, colours);
        auto *button = new KColorButton(colours);
        button->setObjectName(QLatin1String(name));
        button->setMinimumSize(button->sizeHint().expandedTo(QSize(35, 25)));
        label->setBuddy(button);
        colourGrid->addWidget(label, row, 0);
        colourGrid->addWidget(button, row, 1);
        for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(button)}) {
            w->setWhatsThis(help);
            w->setToolTip(tip);
        }
        if (labelOut)
            *labelOut = label;
        return button;
    };
    m_back = colourRow(i18n("Background Colour"), 1,
                       i18n("This selects the colour Velu will use to draw the background of the battery meter"),
                       i18n("Selects the colour used to draw the status icon background"), "background", &m_backLabel);
    m_high = colourRow(i18n("High Battery Colour"), 2,
                       i18n("This selects the colour that Velu will use to draw a 100% full battery meter.\nAll other percentages will be a fade between this and the low battery colour."),
                       i18n("Selects the colour used to draw a full battery status icon"), "high", nullptr);
    m_low = colourRow(i18n("Low Battery Colour"), 3,
                      i18n("This selects the colour that Velu will use to draw a 100% empty battery meter.\nAll other percentages will be a fade between this and the high battery colour."),
                      i18n("Selects the colour used to draw a empty battery status icon"), "low", nullptr);
    m_tabs->addTab(iconTab, i18n("Status &Icon"));
}

void optionsDialog::setVisible(bool visible)
{
    if (visible && !isVisible())
        Q_EMIT aboutToShow();
    QDialog::setVisible(visible);
}

void optionsDialog::reject()
{
    Q_EMIT cancelButtonPressed();
    QDialog::reject();
}

notifyRecord *optionsDialog::recordAt(int index) const
{
    if (index < 0)
        return nullptr;
    notifyRecord *n = m_options->notifications;
    for (; n && index > 0; --index)
        n = n->next;
    return n;
}

void optionsDialog::loadConfig()
{
    m_interval->setValue(int(m_options->updateInterval / 1000));
    refreshList();
    m_show->setChecked(m_options->showIcon);
    m_dock->setChecked(m_options->dockIcon);
    for (int k = 0; k < iconSlotCount; ++k)
        showSlotIcon(m_iconButtons[k], m_options->icons[k].fileName);
    m_low->setColor(colourOf(m_options->lowFadeColour));
    m_high->setColor(colourOf(m_options->highFadeColour));
    m_back->setColor(colourOf(m_options->backColour));
    m_transparent->setChecked(m_options->transBackground);
    somethingChecked();
}

void optionsDialog::saveConfig()
{
    m_options->updateInterval = uint32_t(m_interval->value()) * 1000;
    m_options->showIcon = m_show->isChecked();
    m_options->dockIcon = m_dock->isChecked();
    for (int k = 0; k < iconSlotCount; ++k) {
        m_options->icons[k].fileName = m_iconButtons[k]->icon();
        m_options->icons[k].loaded = false;
    }
    m_options->lowFadeColour = rgb24(m_low->color());
    m_options->highFadeColour = rgb24(m_high->color());
    m_options->backColour = rgb24(m_back->color());
    m_options->transBackground = m_transparent->isChecked();
}

void optionsDialog::slotAdd()
{
    auto *n = new notifyRecord;
    m_notifier->loadNotification(n, true);
    n->next = nullptr;
    if (!m_notifier->editNotification(n)) {
        delete n;
        return;
    }
    notifyRecord **tail = &m_options->notifications;
    while (*tail)
        tail = &(*tail)->next;
    *tail = n;
    refreshList();
    m_list->setCurrentRow(n->number);
}

void optionsDialog::slotEdit()
{
    const int index = m_list->currentRow();
    notifyRecord *n = recordAt(index);
    if (!n)
        return;
    m_notifier->editNotification(n);
    if (QListWidgetItem *item = m_list->item(index))
        item->setText(n->name);
}

void optionsDialog::slotRemove()
{
    const int index = m_list->currentRow();
    notifyRecord *n = recordAt(index);
    if (!n)
        return;
    notifyRecord **link = &m_options->notifications;
    while (*link != n)
        link = &(*link)->next;
    *link = n->next;
    delete n;
    refreshList();
}

void optionsDialog::refreshList()
{
    int number = 0;
    for (notifyRecord *n = m_options->notifications; n; n = n->next)
        n->number = number++;
    m_list->clear();
    for (notifyRecord *n = m_options->notifications; n; n = n->next)
        m_list->insertItem(n->number, n->name);
    if (m_list->currentRow() < 0) {
        m_edit->setEnabled(false);
        m_remove->setEnabled(false);
    }
}

void optionsDialog::somethingSelected()
{
    m_edit->setEnabled(true);
    m_remove->setEnabled(true);
}

void optionsDialog::somethingChecked()
{
    m_dock->setEnabled(m_show->isChecked());
    const bool opaque = !m_transparent->isChecked();
    m_backLabel->setEnabled(opaque);
    m_back->setEnabled(opaque);
}
