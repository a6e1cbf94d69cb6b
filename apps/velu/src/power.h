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

// How su answered: it ran the command (status 0), it refused the password
// (status 1, its answer before running anything, a wrong password above
// all), or it could not be started or ended otherwise.
enum class suAnswer { accepted, refused, failed };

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
    suAnswer m_answer = suAnswer::failed;  // of the last try
    QPushButton *m_ok;
    QPushButton *m_cancel;
    QLabel *m_prompt;
    QLineEdit *m_field;
    QTimer *m_timer;
};

// Starts su with "-c" and the command, hands it the password on its
// standard input and waits for it.
suAnswer askSu(const QString &command, const QString &password);
// Whether su ran the command and it ended with status 0.
bool runAsRoot(const QString &command, const QString &password);
