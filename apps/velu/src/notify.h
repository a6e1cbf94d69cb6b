// Notification rules: testing and firing them on each status tick,
// loading and saving them, and the dialog that edits one rule.
#pragma once

#include <KSharedConfig>
#include <QDialog>
#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class KSeparator;

struct notifyRecord {
    notifyRecord *next = nullptr;
    int number = 0;
    QString name;
    int threshold = 0;
    int comparison = 0;     // 0 less than, 1 exactly, 2 greater than
    int unit = 0;           // 0 percent, 1 minutes, 2 seconds
    QString command;
    QString sound;
    bool notify = false;
    bool beep = false;
    bool standby = false;
    bool suspend = false;
    bool powerOff = false;
    bool fired = false;
};

class notifydialog : public QDialog
{
    Q_OBJECT
public:
    notifydialog();

public Q_SLOTS:
    void browseCommand();
    void browseSound();
    void unitSelected(int unit);

protected:
    QPushButton *btnOK;
    QLabel *lblName;
    QLineEdit *txtName;
    QLabel *lblCharge;
    QComboBox *cmbCompare;
    QSpinBox *spnPercent;
    QLabel *lblPercent;
    QCheckBox *chkNotify;
    QCheckBox *chkBeep;
    QCheckBox *chkSuspend;
    QCheckBox *chkStandby;
    QCheckBox *chkPoweroff;
    QLineEdit *txtCommand;
    QPushButton *btnCommand;
    QLineEdit *txtSound;
    QPushButton *btnSound;
    QPushButton *btnCancel;
    QComboBox *cmbUnits;
};

class notifyLib : public notifydialog
{
    Q_OBJECT
public:
    explicit notifyLib(KSharedConfigPtr config = KSharedConfig::openConfig());

    bool testNotification(notifyRecord *n);
    void fireNotification(notifyRecord *n);
    void loadNotification(notifyRecord *n, bool fromTemplate);
    void saveNotification(notifyRecord *n);
    bool editNotification(notifyRecord *n);

    KSharedConfigPtr config() const { return m_config; }

Q_SIGNALS:
    void standbyComputer();
    void suspendComputer();
    void powerOffComputer();

private:
    void playSound(const QString &file);
    KSharedConfigPtr m_config;
};
