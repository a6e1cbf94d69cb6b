#include "menukeys.h"

#include <QKeyEvent>

bool menuKeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
        m_pressedHere = m_releasedKey = noKey;
        break;
    case QEvent::KeyRelease: {
        const auto *key = static_cast<QKeyEvent *>(event);
        m_releasedKey = key->key();
        m_releasedAt = key->timestamp();
        break;
    }
    case QEvent::KeyPress: {
        // The X server repeats a held key as a release and a press of the
        // same moment; the toolkit does not always mark such a press as a
        // repeat, so the moment is compared here as well.
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool repeat = key->isAutoRepeat()
            || (key->key() == m_releasedKey && key->timestamp() == m_releasedAt);
        if (!repeat)
            m_pressedHere = key->key();
        else if (key->key() != m_pressedHere)
            return true;
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
