#include "power.h"

#include "velu.h"

#include <KLocalizedString>
#include <KMessageBox>
#include <QLabel>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QHBoxLayout>

#include <unistd.h>

bool defaultPowerPasswordNeeded(const QString &powerDevice)
{
    return geteuid() != 0 && access(QFile::encodeName(powerDevice).constData(), W_OK) != 0;
}

passwordNeededFunction powerPasswordNeeded = defaultPowerPasswordNeeded;

namespace {
void wipe(QString &s)
{
    s.fill(QChar(0));
    s.clear();
}
}

namespace {
// The password travels only through su's standard input.
bool startSu(QProcess &su, const QString &command, const QString &password)
{
    su.setProcessChannelMode(QProcess::ForwardedChannels);
    su.start(QStringLiteral("su"), {QStringLiteral("-c"), command});
    if (!su.waitForStarted(-1))
        return false;
    QByteArray secret = password.toLocal8Bit();
    secret.append('\n');
    su.write(secret);
    su.waitForBytesWritten(-1);
    secret.fill('\0');
    su.closeWriteChannel();
    return true;
}
}

suAnswer askSu(const QString &command, const QString &password)
{
    QProcess su;
    if (!startSu(su, command, password))
        return suAnswer::failed;
    su.waitForFinished(-1);
    if (su.exitStatus() != QProcess::NormalExit)
        return suAnswer::failed;
    if (su.exitCode() == 0)
        return suAnswer::accepted;
    return su.exitCode() == 1 ? suAnswer::refused : suAnswer::failed;
}

bool runAsRoot(const QString &command, const QString &password)
{
    return askSu(command, password) == suAnswer::accepted;
}

void runPowerCommand(Velu *window, const QString &command, const QString &verb, bool confirm)
{
    if (powerPasswordNeeded(window->options().powerDevice)) {
        auto *dialog = new suDlg(verb);
        if (dialog->exec() != QDialog::Accepted) {
            delete dialog;
            return;
        }
        // Entering the password is the confirmation.
        QProcess su;
        const bool started = startSu(su, command, dialog->password());
        delete dialog;
        if (started)
            su.waitForFinished(-1);
    } else {
        // The applet never changes its user id: the command runs with the
        // rights the applet was started with.
        if (confirm) {
            const QString text = i18n("Are you sure you want to ") + verb + i18n(" your computer?");
            const auto answer = KMessageBox::questionTwoActions(window, text, i18n("Velu"),
                                                               KGuiItem(i18n("&Yes")), KGuiItem(i18n("&No")));
            if (answer != KMessageBox::PrimaryAction)
                return;
        }
        QProcess shell;
        shell.setProcessChannelMode(QProcess::ForwardedChannels);
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        shell.waitForFinished(-1);
    }
    window->refresh();
}

suDlg::suDlg(const QString &verb)
    : QDialog(nullptr)
{
    setModal(true);
    m_ok = new QPushButton(i18n("OK"), this);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_cancel = new QPushButton(i18n("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_prompt = new QLabel(this);
    m_prompt->setObjectName(QStringLiteral("prompt"));
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("password"));
    m_field->setEchoMode(QLineEdit::Password);
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);

    m_prompt->setAlignment(Qt::AlignCenter);
    m_ok->setDefault(true);
    setWindowTitle(i18n("Velu"));
    setCursor(Qt::ArrowCursor);
    m_prompt->setText(i18n("To ") + verb + i18n(", please enter the root password."));

    auto *page = new QVBoxLayout(this);
    page->addWidget(m_prompt);
    page->addWidget(m_field);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_ok);
    page->addLayout(buttons);
    // A fixed size, never smaller than the prompt and buttons need at the
    // desktop's font.
    setFixedSize(sizeHint().expandedTo(QSize(300, 90)));

    // Return in the field tries the password once: the key is taken here so
    // that it does not go on to press the default button a second time.
    m_field->installEventFilter(this);
    connect(m_ok, &QPushButton::clicked, this, &suDlg::slotReturn);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_timer, &QTimer::timeout, this, &suDlg::timeout);
    m_field->setFocus();
}

suDlg::~suDlg()
{
    wipe(m_password);
    m_field->clear();
}

bool suDlg::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            slotReturn();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void suDlg::slotReturn()
{
    m_password = m_field->text();
    if (checkPassword()) {
        accept();
        return;
    }
    // Say why: a refused password is wrong; anything else is su's failure.
    m_prompt->setText(m_answer == suAnswer::refused ? i18n("Wrong password") : i18n("Failed"));
    m_field->clear();
    m_timer->start(1500);
}

void suDlg::timeout()
{
    m_prompt->setText(i18n("Please enter the root password"));
}

bool suDlg::checkPassword()
{
    m_answer = askSu(QStringLiteral("true"), m_password);
    return m_answer == suAnswer::accepted;
}
