// Drives the next modal dialog, message box or pop-up menu from inside its
// own event loop, the way a user would answer it.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>

#include <functional>

// Runs act on the widget that find names, from inside the event loop that
// shows it; after the time limit without one, act is not run.
inline void whenShown(QWidget *(*find)(), std::function<void(QWidget *)> act, int timeoutMs)
{
    auto *timer = new QTimer;
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, find, act, deadline] {
        QWidget *w = find();
        if (!w && !deadline.hasExpired())
            return;
        timer->stop();
        timer->deleteLater();
        if (w)
            act(w);
    });
    timer->start(10);
}

inline void whenModal(std::function<void(QWidget *)> act, int timeoutMs = 5000)
{
    whenShown(&QApplication::activeModalWidget, std::move(act), timeoutMs);
}

// The same for a pop-up menu.
inline void whenPopup(std::function<void(QWidget *)> act, int timeoutMs = 5000)
{
    whenShown(&QApplication::activePopupWidget, std::move(act), timeoutMs);
}

// Sets XDG directories to a private place before anything reads a config.
inline void isolateXdg(const QString &root)
{
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (root + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit());
}
