// Keeps a key held down from before the menu opened from choosing an item in it.
#pragma once

#include <QObject>

// Lets into the menu only keys pressed while it is open. A key still held
// down from before it opened, the Return that closed the status box above
// all, reaches it as repeated presses: the first would light Standby and the
// second run it, without the user ever choosing it. Repeats of a key pressed
// in the menu (an arrow held to go down the items) act as usual.
class menuKeyFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static constexpr int noKey = -1;
    int m_pressedHere = noKey;
    int m_releasedKey = noKey;
    unsigned long m_releasedAt = 0;
};
