#include "velu.h"

#include <KAboutData>
#include <KLocalizedString>
#include <QApplication>
#include <QCommandLineParser>
#include <QSessionManager>

#include <cstring>

namespace {

// The options that answer and end at once: they must work without a
// display, before the GUI application (which needs one) exists.
bool answersAtOnce(int argc, char **argv)
{
    static const char *const options[] = {"-h", "-?", "--help", "--help-all", "-v", "--version",
                                          "--author", "--license"};
    for (int i = 1; i < argc; i++)
        for (const char *o : options)
            if (std::strcmp(argv[i], o) == 0)
                return true;
    return false;
}

KAboutData aboutVelu()
{
    return KAboutData(QStringLiteral("velu"), i18n("Velu"), QStringLiteral("0.3.1"),
                      i18n("A docking battery monitor"), KAboutLicense::GPL);
}

// "-s" is how the desktop's session restart starts the applet again.
QCommandLineOption restartedOption()
{
    return QCommandLineOption(QStringLiteral("s"), i18n("Started again by the desktop at log-in"));
}

// Parses the command line; --help, --version and the like answer and end
// the program here.
void parseCommandLine(QCoreApplication &app, KAboutData &about, QCommandLineParser &parser)
{
    KAboutData::setApplicationData(about);
    parser.addOption(restartedOption());
    about.setupCommandLine(&parser);
    parser.process(app);
    about.processCommandLine(&parser);
}

}

int main(int argc, char **argv)
{
    if (answersAtOnce(argc, argv)) {
        QCoreApplication app(argc, argv);
        KLocalizedString::setApplicationDomain("velu");
        KAboutData about = aboutVelu();
        QCommandLineParser parser;
        parseCommandLine(app, about, parser);
        return 0;
    }
    QApplication app(argc, argv);
    KLocalizedString::setApplicationDomain("velu");
    KAboutData about = aboutVelu();
    QCommandLineParser parser;
    parseCommandLine(app, about, parser);
    // The applet lives on while hidden or docked; only its own quit ends it.
    app.setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::saveStateRequest, [](QSessionManager &manager) {
        manager.setRestartCommand({QStringLiteral("velu"), QStringLiteral("-s")});
    });

    veluWindow = new Velu;
    if (!veluWindow)
        return 1;

    const bool restartedByDesktop = parser.isSet(restartedOption());
    if (veluWindow->options().showIcon)
        veluWindow->show();
    else if (!restartedByDesktop)
        veluWindow->slotOptions();
    return app.exec();
}
