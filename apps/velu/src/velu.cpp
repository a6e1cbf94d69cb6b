#include "velu.h"

#include "apmstatus.h"
#include "menukeys.h"
#include "meter.h"
#include "notify.h"
#include "power.h"

#include <KConfigGroup>
#include <KHelpClient>
#include <KLocalizedString>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QMovie>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QX11Info>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <unistd.h>

Velu *veluWindow = nullptr;

namespace {
// Stands for "some event" when a tick is run by hand without forcing a redraw.
QTimerEvent refreshMarker(0);
}

Velu::Velu(KSharedConfigPtr config)
    : QLabel(nullptr)
    , m_config(std::move(config))
{
    // The status file is a setting: it must be known before the first read.
    setAPMStatusPath(m_config->group("General").readEntry("statusFile", QStringLiteral("/proc/apm")));
    const QString problem = apmSupportProblem(probeAPMSupport());
    if (!problem.isEmpty()) {
        // The box stands alone: with this still hidden window as its parent
        // the window system would get an empty window for it behind the box.
        QMessageBox::critical(nullptr, i18n("Velu"), problem, QMessageBox::Ok);
        ::exit(1);
    }

    m_notifier = new notifyLib(m_config);
    connect(m_notifier, &notifyLib::standbyComputer, this, &Velu::slotStandby);
    connect(m_notifier, &notifyLib::suspendComputer, this, &Velu::slotSuspend);
    connect(m_notifier, &notifyLib::powerOffComputer, this, &Velu::slotPowerOff);

    readSettings(m_options, *m_notifier, m_config);
    setAPMStatusPath(m_options.statusFile);

    timerEvent(nullptr);

    m_menu = new QMenu;
    m_menu->setObjectName(QStringLiteral("rclick"));
    m_menu->installEventFilter(new menuKeyFilter(m_menu));
    m_menu->addAction(i18n("S&tandby"), this, &Velu::slotStandby);
    m_menu->addAction(i18n("&Suspend"), this, &Velu::slotSuspend);
    m_menu->addAction(i18n("&Power Off"), this, &Velu::slotPowerOff);
    m_menu->addSeparator();
    // "M": the S is Suspend's.
    m_menu->addAction(i18n("AP&M Status..."), this, &Velu::slotAPMStatus);
    m_menu->addSeparator();
    m_menu->addAction(i18n("&Options..."), this, &Velu::slotOptions);
    m_menu->addAction(i18n("&Help..."), this, &Velu::slotHelp);
    m_menu->addAction(i18n("&About Velu..."), this, &Velu::slotAbout);
    m_menu->addSeparator();
    m_menu->addAction(i18n("&Quit"), this, &Velu::slotQuit);

    m_timerId = startTimer(int(m_options.updateInterval));

    setDocked(m_options.dockIcon && m_options.showIcon);
    if (!m_docked)
        setWindowTitle(QStringLiteral("Velu"));

    setScaledContents(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMargin(0);
    setAlignment(Qt::AlignTop | Qt::AlignLeft);

    // A battery monitor should never compete with real work.
    if (nice(10) == -1) {
    }
}

Velu::~Velu()
{
    delete m_tray;
}

void Velu::timerEvent(QTimerEvent *e)
{
    if (e && e != &refreshMarker && e->timerId() != m_timerId) {
        QLabel::timerEvent(e);
        return;
    }
    readAPMStatus();
    const QString text = statusText();
    setToolTip(text);
    if (m_tray)
        m_tray->setToolTip(text);
    for (notifyRecord *n = m_options.notifications; n; n = n->next)
        if (m_notifier->testNotification(n))
            m_notifier->fireNotification(n);
    drawIcon(e == nullptr);
}

void Velu::refresh()
{
    timerEvent(&refreshMarker);
}

void Velu::drawIcon(bool force)
{
    apmStatus &status = currentAPMStatus();
    const unsigned statusByte = batteryStatusByte(status);
    iconSlot &slot = m_options.icons[iconSlotForStatus(statusByte)];
    if (!slot.loaded) {
        loadIconSlot(slot, iconDirectories());
        force = true;
    }
    if (status.percentage == static_cast<int8_t>(status.lastPercentage)
        && statusByte == status.lastBatteryStatus && !force)
        return;
    status.lastPercentage = static_cast<uint8_t>(status.percentage);
    status.lastBatteryStatus = static_cast<uint8_t>(statusByte);

    if (m_movie) {
        setMovie(nullptr);
        delete m_movie;
        m_movie = nullptr;
    }
    if (slot.animated) {
        m_movie = new QMovie(slot.path);
        m_movie->setCacheMode(QMovie::CacheNone);
        connect(m_movie, &QMovie::frameChanged, this, &Velu::updateTrayIcon);
        setMovie(m_movie);
        m_movie->start();
    } else {
        QPixmap pixmap(slot.path);
        if (slot.meter && !pixmap.isNull()) {
            QImage image = pixmap.toImage();
            drawMeter(image, slot, status.percentage,
                      {m_options.lowFadeColour, m_options.highFadeColour, m_options.backColour,
                       m_options.transBackground});
            pixmap = QPixmap::fromImage(image);
        }
        setPixmap(pixmap);
    }
    adjustSize();
    updateTrayIcon();
}

void Velu::updateTrayIcon()
{
    if (!m_tray)
        return;
    const QPixmap current = m_movie ? m_movie->currentPixmap() : pixmap(Qt::ReturnByValue);
    m_tray->setIcon(QIcon(current));
}

void Velu::setDocked(bool docked)
{
    // Docked without a system tray, the meter would be nowhere: it stays a
    // window, and the user learns why.
    if (docked && !QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "%s\n", qPrintable(i18n("velu: no system tray on this display: "
                                                     "the meter is shown in a window")));
        docked = false;
    }
    m_docked = docked;
    if (!docked) {
        if (m_tray)
            m_tray->hide();
        return;
    }
    if (!m_tray) {
        m_tray = new QSystemTrayIcon;
        m_tray->setContextMenu(m_menu);
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                refresh();
            else if (reason == QSystemTrayIcon::MiddleClick)
                slotAPMStatus();
        });
    }
    m_tray->setToolTip(toolTip());
    updateTrayIcon();
}

void Velu::show()
{
    if (m_docked) {
        // The panel shows the meter; the label itself stays off screen.
        QLabel::hide();
        if (m_tray)
            m_tray->show();
    } else {
        QLabel::show();
    }
    registerRestartCommand();
}

void Velu::registerRestartCommand()
{
    // So that the desktop starts the applet again, with "-s", at the next log-in.
    if (!QX11Info::isPlatformX11())
        return;
    char velu[] = "velu";
    char restarted[] = "-s";
    char *argv[] = {velu, restarted};
    XSetCommand(QX11Info::display(), static_cast<Window>(winId()), argv, 2);
    XFlush(QX11Info::display());
}

void Velu::mousePressEvent(QMouseEvent *e)
{
    switch (e->button()) {
    case Qt::LeftButton:
        refresh();
        break;
    case Qt::RightButton:
        m_menu->exec(mapToGlobal(e->pos()));
        break;
    case Qt::MiddleButton:
        slotAPMStatus();
        break;
    default:
        break;
    }
}

void Velu::closeEvent(QCloseEvent *e)
{
    // Closing the applet's own window ends the applet.
    e->accept();
    slotQuit();
}

void Velu::slotStandby()
{
    runPowerCommand(this, m_options.standbyCommand, i18n("standby"), false);
}

void Velu::slotSuspend()
{
    runPowerCommand(this, m_options.suspendCommand, i18n("suspend"), false);
}

void Velu::slotPowerOff()
{
    runPowerCommand(this, m_options.powerOffCommand, i18n("power off"), true);
}

void Velu::slotAPMStatus()
{
    readAPMStatus();
    const apmStatus &s = currentAPMStatus();
    QString text;
    if (!s.driverVersion[0]) {
        // No status line was read (the status file is gone): the BIOS
        // version and state are not known, not 0.0 and enabled.
        text = i18n("APM status unknown (%1 cannot be read)\n", apmStatusPath());
    } else {
        text = i18n("APM BIOS %1.%2 (kernel driver %3)\n", QString::number(s.biosMajor),
                    QString::number(s.biosMinor), QString::fromLocal8Bit(s.driverVersion));
        if (s.biosFlags & 0x08)
            text += i18n("Power Management is currently disabled\n");
        else if (s.biosFlags & 0x10)
            text += i18n("Power Management is currently disengaged\n");
        else
            text += i18n("Power Management is currently enabled\n");
    }
    text += statusText();
    QMessageBox::information(this, i18n("APM Status"), text, QMessageBox::Ok);
}

void Velu::slotOptions()
{
    delete m_dialog;
    m_dialog = new optionsDialog(&m_options, m_notifier);
    connect(m_dialog, &optionsDialog::cancelButtonPressed, this, &Velu::slotOptionsRejected);
    connect(m_dialog, &optionsDialog::applyButtonPressed, this, &Velu::slotOptionsAccepted);
    m_dialog->show();
}

void Velu::slotOptionsRejected()
{
    if (m_dialog)
        m_dialog->deleteLater();
    m_dialog = nullptr;
}

void Velu::slotOptionsAccepted()
{
    killTimer(m_timerId);
    m_timerId = startTimer(int(m_options.updateInterval));

    const bool wantDocked = m_options.dockIcon && m_options.showIcon;
    if (m_docked != wantDocked && m_options.showIcon) {
        if (m_docked) {
            setDocked(false);
            setWindowTitle(QStringLiteral("Velu"));
        } else {
            QLabel::hide();
            setDocked(true);
        }
        show();
    }
    if (m_options.showIcon) {
        show();
    } else {
        QLabel::hide();
        setDocked(false);
    }
    writeSettings(m_options, *m_notifier, m_config);
    timerEvent(nullptr);
}

void Velu::slotAbout()
{
    QMessageBox::about(this, i18n("About Velu"),
                       i18n("Velu 0.3.1 - A Docking APM Utility For KDE\n\n"
                            "Written by the Vemox developers, with thanks to everyone who "
                            "tested it and translated it."));
}

void Velu::slotHelp()
{
    KHelpClient::invokeHelp(QString(), QStringLiteral("velu"));
}

void Velu::slotQuit()
{
    deleteLater();
    QCoreApplication::quit();
}
