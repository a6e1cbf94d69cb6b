#include "velu.h"

#include <KAboutData>
#include <KLocalizedString>
#include <QApplication>
#include <QSessionManager>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    KLocalizedString::setApplicationDomain("velu");
    KAboutData about(QStringLiteral("velu"), i18n("Velu"), QStringLiteral("0.3.1"),
                     i18n("A docking battery monitor"), KAboutLicense::GPL);
    KAboutData::setApplicationData(about);
    // The applet lives on while hidden or docked; only its own quit ends it.
    app.setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::saveStateRequest, [](QSessionManager &manager) {
        manager.setRestartCommand({QStringLiteral("velu"), QStringLiteral("-s")});
    });

    veluWindow = new Velu;
    if (!veluWindow)
        return 1;

    const QStringList args = app.arguments();
    const bool restartedByDesktop = args.size() > 1 && args.at(1) == QLatin1String("-s");
    if (veluWindow->options().showIcon)
        veluWindow->show();
    else if (!restartedByDesktop)
        veluWindow->slotOptions();
    return app.exec();
}
