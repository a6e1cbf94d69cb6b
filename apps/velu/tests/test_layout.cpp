// Every dialog of the applet laid out at the desktop's font and at one and
// a half times it: no text or button may be cut off or fall outside its
// parent.
#include "modal.h"
#include "notify.h"
#include "options.h"
#include "power.h"

#include <KIconButton>
#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Lists every visible label, check box and button of the window that is
// narrower or lower than it asks for, or lies outside its parent.
QStringList clipped(QWidget *window)
{
    QStringList problems;
    QList<QWidget *> widgets;
    for (QLabel *w : window->findChildren<QLabel *>())
        widgets << w;
    for (QAbstractButton *w : window->findChildren<QAbstractButton *>())
        widgets << w;
    for (QWidget *w : widgets) {
        if (!w->isVisibleTo(window) || !w->isVisible())
            continue;
        const QString what = QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ')
            + (w->objectName().isEmpty() ? w->property("text").toString() : w->objectName());
        const QSize hint = w->sizeHint();
        if (w->width() < hint.width() || w->height() < hint.height())
            problems << QStringLiteral("%1: %2x%3 below its hint %4x%5")
                            .arg(what).arg(w->width()).arg(w->height()).arg(hint.width()).arg(hint.height());
        QWidget *parent = w->parentWidget();
        if (parent && !parent->rect().contains(w->geometry()))
            problems << QStringLiteral("%1 at (%2,%3 %4x%5) outside its parent of %6x%7")
                            .arg(what).arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())
                            .arg(parent->width()).arg(parent->height());
    }
    return problems;
}

// Shows the window and checks it, page by page where it has tabs.
void checkWindow(QWidget *window)
{
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QStringList problems;
    if (auto *tabs = window->findChild<QTabWidget *>()) {
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QCoreApplication::processEvents();
            problems << clipped(window);
        }
    } else {
        problems << clipped(window);
    }
    if (!problems.isEmpty())
        QFAIL(qPrintable(window->windowTitle() + QStringLiteral(":\n  ") + problems.join(QStringLiteral("\n  "))));
    window->hide();
}
}

class TestLayout : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QFont m_desktopFont;

private Q_SLOTS:
    void initTestCase()
    {
        isolateXdg(m_dir.path());
        // The applet's own pictures, where an installed applet finds them.
        const QString pics = QString::fromLocal8Bit(qgetenv("VELU_TEST_PICS"));
        QVERIFY2(!pics.isEmpty(), "VELU_TEST_PICS names the built pictures");
        QDir().mkpath(m_dir.filePath(QStringLiteral("share/velu")));
        QVERIFY(QFile::link(QFileInfo(pics).absoluteFilePath(), m_dir.filePath(QStringLiteral("share/velu/pics"))));
        qputenv("XDG_DATA_DIRS", m_dir.filePath(QStringLiteral("share")).toLocal8Bit());
        m_desktopFont = QApplication::font();
    }
    void cleanup() { QApplication::setFont(m_desktopFont); }

    void dialogs_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("desktop font") << 1.0;
        QTest::newRow("font one and a half times") << 1.5;
    }
    void dialogs()
    {
        QFETCH(double, scale);
        QFont font = m_desktopFont;
        font.setPointSizeF(font.pointSizeF() * scale);
        QApplication::setFont(font);

        KSharedConfigPtr config = KSharedConfig::openConfig(QStringLiteral("velurc"));
        notifyLib lib(config);
        optionRecord o;
        readSettings(o, lib, config);
        {
            optionsDialog options(&o, &lib);
            checkWindow(&options);
            if (QTest::currentTestFailed())
                return;
            // Each slot's picture is shown on its chooser.
            for (KIconButton *b : options.findChildren<KIconButton *>())
                QVERIFY2(!b->QPushButton::icon().isNull(), qPrintable(b->objectName()));
        }
        checkWindow(&lib);
        if (QTest::currentTestFailed())
            return;
        suDlg password(QStringLiteral("standby"));
        checkWindow(&password);
    }
};

QTEST_MAIN(TestLayout)
#include "test_layout.moc"
