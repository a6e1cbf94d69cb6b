// Drives the next modal dialog or message box from inside its own event
// loop, the way a user would answer it.
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QWidget>

#include <functional>

inline void whenModal(std::function<void(QWidget *)> act, int timeoutMs = 5000)
{
    auto *timer = new QTimer;
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act, deadline] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w && !deadline.hasExpired())
            return;
        timer->stop();
        timer->deleteLater();
        if (w)
            act(w);
    });
    timer->start(10);
}

// Sets XDG directories to a private place before anything reads a config.
inline void isolateXdg(const QString &root)
{
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(name, (root + QLatin1Char('/') + QLatin1String(name)).toLocal8Bit());
}
