// The applet's settings: the in-memory option record, reading and writing
// the configuration, and the three-tab options dialog.
#pragma once

#include "meter.h"
#include "notify.h"

#include <KSharedConfig>
#include <QDialog>
#include <QRgb>
#include <QString>

class KColorButton;
class KIconButton;
class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;

struct optionRecord {
    uint32_t updateInterval = 40000;
    bool showIcon = true;
    bool dockIcon = true;
    QRgb lowFadeColour = 0;
    QRgb highFadeColour = 0;
    bool transBackground = false;
    QRgb backColour = 0;
    notifyRecord *notifications = nullptr;
    iconSlot icons[iconSlotCount];

    // Where the status line comes from and how the machine is put to rest.
    // Read only, so that a test or an unusual system can point them elsewhere.
    QString statusFile;
    QString standbyCommand;
    QString suspendCommand;
    QString powerOffCommand;
    QString powerDevice;    // writable means no password is needed

    optionRecord() = default;
    optionRecord(const optionRecord &) = delete;
    optionRecord &operator=(const optionRecord &) = delete;
    ~optionRecord();
    void clearNotifications();
};

// Slot order: not reported, high, low, critical, charging.
extern const char *const iconKeys[iconSlotCount];

void readSettings(optionRecord &options, notifyLib &notifier, const KSharedConfigPtr &config);
void writeSettings(optionRecord &options, notifyLib &notifier, const KSharedConfigPtr &config);

class optionsDialog : public QDialog
{
    Q_OBJECT
public:
    optionsDialog(optionRecord *options, notifyLib *notifier);

    void refreshList();
    void setVisible(bool visible) override;

public Q_SLOTS:
    void loadConfig();
    void saveConfig();
    void slotAdd();
    void slotEdit();
    void slotRemove();
    void somethingSelected();
    void somethingChecked();
    void reject() override;

Q_SIGNALS:
    void aboutToShow();
    void applyButtonPressed();
    void cancelButtonPressed();

private:
    notifyRecord *recordAt(int index) const;

    optionRecord *m_options;
    notifyLib *m_notifier;
    QTabWidget *m_tabs;
    QSpinBox *m_interval;
    QListWidget *m_list;
    QPushButton *m_add;
    QPushButton *m_edit;
    QPushButton *m_remove;
    QCheckBox *m_show;
    QCheckBox *m_dock;
    KIconButton *m_iconButtons[iconSlotCount];  // indexed by slot
    QCheckBox *m_transparent;
    QLabel *m_backLabel;
    KColorButton *m_back;
    KColorButton *m_high;
    KColorButton *m_low;
    QPushButton *m_apply;
    QPushButton *m_cancel;
};
