// The applet's one window: a label showing the battery meter, either docked
// into the panel's tray or as a small top-level window.
#pragma once

#include "options.h"

#include <KSharedConfig>
#include <QLabel>
#include <QPointer>

class QMenu;
class QMovie;
class QSystemTrayIcon;
class notifyLib;

class Velu : public QLabel
{
    Q_OBJECT
public:
    explicit Velu(KSharedConfigPtr config = KSharedConfig::openConfig());
    ~Velu() override;

    // One status tick; a null event forces the icon to be drawn again.
    void timerEvent(QTimerEvent *e) override;
    // A plain refresh: re-read and re-test without forcing a redraw.
    void refresh();
    void drawIcon(bool force);

    optionRecord &options() { return m_options; }
    notifyLib *notifier() const { return m_notifier; }
    optionsDialog *openOptionsDialog() const { return m_dialog; }
    QMenu *menu() const { return m_menu; }
    bool docked() const { return m_docked; }
    QSystemTrayIcon *trayIcon() const { return m_tray; }

public Q_SLOTS:
    void slotOptions();
    void show();
    void slotSuspend();
    void slotStandby();
    void slotAPMStatus();
    void slotAbout();
    void slotHelp();
    void slotPowerOff();
    void slotQuit();
    void slotOptionsAccepted();
    void slotOptionsRejected();

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void setDocked(bool docked);
    void updateTrayIcon();
    void registerRestartCommand();

    KSharedConfigPtr m_config;
    optionRecord m_options;
    bool m_docked = false;
    QMenu *m_menu = nullptr;
    QPointer<optionsDialog> m_dialog;
    notifyLib *m_notifier = nullptr;
    QSystemTrayIcon *m_tray = nullptr;
    QMovie *m_movie = nullptr;
    int m_timerId = 0;
};

// The one applet window of the process.
extern Velu *veluWindow;
