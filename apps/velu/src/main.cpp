#include "velu.h"

#include <KAboutData>
#include <KLocalizedString>
#include <QApplication>
#include <QCommandLineParser>
#include <QSessionManager>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    KLocalizedString::setApplicationDomain("velu");
    KAboutData about(QStringLiteral("velu"), i18n("Velu"), QStringLiteral("0.3.1"),
                     i18n("A docking battery monitor"), KAboutLicense::GPL);
    KAboutData::setApplicationData(about);

    // --help and --version answer and end here; "-s" is how the desktop's
    // session restart starts the applet again.
    QCommandLineParser parser;
    const QCommandLineOption restarted(QStringLiteral("s"), i18n("Started again by the desktop at log-in"));
    parser.addOption(restarted);
    about.setupCommandLine(&parser);
    parser.process(app);
    about.processCommandLine(&parser);
    // The applet lives on while hidden or docked; only its own quit ends it.
    app.setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::saveStateRequest, [](QSessionManager &manager) {
        manager.setRestartCommand({QStringLiteral("velu"), QStringLiteral("-s")});
    });

    veluWindow = new Velu;
    if (!veluWindow)
        return 1;

    const bool restartedByDesktop = parser.isSet(restarted);
    if (veluWindow->options().showIcon)
        veluWindow->show();
    else if (!restartedByDesktop)
        veluWindow->slotOptions();
    return app.exec();
}
