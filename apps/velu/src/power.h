// Standby, suspend and power off: deciding whether the super-user password
// is needed, asking for it, and running the command.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class Velu;

// True when the user can neither act as root nor drive the power device.
// Replaceable so that the password path can be exercised by any user.
using passwordNeededFunction = bool (*)(const QString &powerDevice);
extern passwordNeededFunction powerPasswordNeeded;
bool defaultPowerPasswordNeeded(const QString &powerDevice);

void runPowerCommand(Velu *window, const QString &command, const QString &verb, bool confirm);

class suDlg : public QDialog
{
    Q_OBJECT
public:
    explicit suDlg(const QString &verb);
    ~suDlg() override;

    const QString &password() const { return m_password; }
    bool checkPassword();

public Q_SLOTS:
    void slotReturn();
    void timeout();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString m_password;
    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLabel *m_prompt;
    QLineEdit *m_field;
    QTimer *m_timer;
};

// Starts su with "-c" and the command, hands it the password on its
// standard input and waits for it; answers whether it ended with status 0.
bool runAsRoot(const QString &command, const QString &password);
