// Ready-made dialog windows built from the library's components: a text
// reflowed to fit, an optional middle part (list box or entries) and a row
// of buttons, laid out by grids in one centred window.  Every call builds,
// runs and tears down its own window and form; nothing is kept between calls.
#include "zorp_windows.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zorp.h"

namespace {

// The formatted message starts in a buffer of this size and grows by it.
constexpr size_t formatStep = 1000;

// Messages are reflowed to the narrow width first, to the wide one when
// that gets too tall, and shown in a scrolling box beyond the tallest.
constexpr int narrowWidth = 35;
constexpr int wideWidth = 60;
constexpr int messageFlex = 5;
constexpr int narrowMaxHeight = 6;
constexpr int messageMaxHeight = 12;

// Formats message with args into a new buffer, or answers NULL when memory
// runs out.  Every attempt formats from a fresh copy of args: a list that
// one vsnprintf has consumed may not be read again.
char *formatMessage(const char *message, va_list args)
{
    size_t size = formatStep;
    for (;;) {
        char *buf = static_cast<char *>(std::malloc(size));
        if (!buf)
            return nullptr;
        va_list ap;
        va_copy(ap, args);
        int n = std::vsnprintf(buf, size, message, ap);
        va_end(ap);
        if (n >= 0 && static_cast<size_t>(n) < size)
            return buf;
        if (n < 0) {
            // vsnprintf reports -1 only for a text it cannot format at all
            // (a bad wide character, a result past INT_MAX); a larger
            // buffer would never help, so show nothing rather than loop.
            buf[0] = '\0';
            return buf;
        }
        std::free(buf);
        size += formatStep;
    }
}

// The message window: the formatted text above one to three buttons.
// Answers the address of the label whose button ended the form, or NULL.
// button3 is used only together with button2.
const char *zorpvwindow(const char *title, const char *button1, const char *button2,
                        const char *button3, const char *message, va_list args)
{
    if (!button2)
        button3 = nullptr;

    char *formatted = formatMessage(message, args);
    if (!formatted)
        return nullptr;

    int width = 0, height = 0;
    char *flowed = zorpReflowText(formatted, narrowWidth, messageFlex, messageFlex, &width, &height);
    if (flowed && height > narrowMaxHeight) {
        std::free(flowed);
        flowed = zorpReflowText(formatted, wideWidth, messageFlex, messageFlex, &width, &height);
    }
    std::free(formatted);
    if (!flowed)
        return nullptr;

    int flags = zorpFlagWrap;
    if (height > messageMaxHeight) {
        height = messageMaxHeight;
        flags |= zorpFlagScroll;
    }
    zorpComponent text = zorpTextbox(-1, -1, width, height, flags);
    zorpTextboxSetText(text, flowed);
    std::free(flowed);

    zorpComponent b1 = nullptr, b2 = nullptr, b3 = nullptr;
    zorpGrid buttonBar;
    if (button3)
        buttonBar = zorpButtonBar(button1, &b1, button2, &b2, button3, &b3, nullptr);
    else if (button2)
        buttonBar = zorpButtonBar(button1, &b1, button2, &b2, nullptr);
    else
        buttonBar = zorpButtonBar(button1, &b1, nullptr);
    zorpGridSetField(buttonBar, 0, 0, zorpGridComponent, b1, 0, 0, button2 ? 1 : 0, 0, 0, 0);

    zorpGrid grid = zorpCreateGrid(1, 2);
    zorpGridSetField(grid, 0, 0, zorpGridComponent, text, 0, 0, 0, 0, 0, 0);
    zorpGridSetField(grid, 0, 1, zorpGridSubgrid, buttonBar, 0, 1, 0, 0, 0, zorpGridFlagGrowX);
    zorpGridWrappedWindow(grid, title);

    zorpComponent form = zorpForm(nullptr, nullptr, 0);
    zorpFormAddComponents(form, text, b1, nullptr);
    if (b2)
        zorpFormAddComponent(form, b2);
    if (b3)
        zorpFormAddComponent(form, b3);

    zorpComponent ended = zorpRunForm(form);
    zorpGridFree(grid, 1);
    zorpFormDestroy(form);
    zorpPopWindow();

    if (ended == form)
        return nullptr;
    if (ended == b1)
        return button1;
    if (ended == b2)
        return button2;
    return button3;
}

// The number (1 to n) of the button that ended the form, or 0: buttons
// are its components, or the labels a window answers with (NULL when none
// was pressed).
template <typename Button>
int buttonNumber(Button ended, const Button *buttons, int n)
{
    if (!ended)
        return 0;
    for (int k = 0; k < n; k++)
        if (ended == buttons[k])
            return k + 1;
    return 0;
}

// One row of buttons, one column apart: one for button1 and each further
// label of args up to the NULL, at most ZORP_WIN_MAX_BUTTONS of them
// (labels beyond are ignored).
struct ButtonRow {
    zorpComponent buttons[ZORP_WIN_MAX_BUTTONS];
    int count = 0;
    zorpGrid grid = nullptr;

    void make(const char *button1, va_list args)
    {
        const char *label = button1;
        while (label && count < ZORP_WIN_MAX_BUTTONS) {
            buttons[count++] = zorpButton(-1, -1, label);
            label = va_arg(args, const char *);
        }
        grid = zorpCreateGrid(count, 1);
        for (int k = 0; k < count; k++)
            zorpGridSetField(grid, k, 0, zorpGridComponent, buttons[k], k ? 1 : 0, 0, 0, 0, 0, 0);
    }

    // The number (1 to count) of the button that ended the form, or 0.
    int number(zorpComponent ended) const { return buttonNumber(ended, buttons, count); }
};

} // namespace

extern "C" void zorpWinMessage(const char *title, const char *buttonText, const char *text, ...)
{
    va_list args;
    va_start(args, text);
    zorpvwindow(title, buttonText, nullptr, nullptr, text, args);
    va_end(args);
    zorpResizeScreen(1);
}

extern "C" const char *zorpWinMessagev(const char *title, const char *buttonText,
                                       const char *text, va_list args)
{
    return zorpvwindow(title, buttonText, nullptr, nullptr, text, args);
}

extern "C" int zorpWinChoice(const char *title, const char *button1, const char *button2,
                             const char *text, ...)
{
    va_list args;
    va_start(args, text);
    const char *pressed = zorpvwindow(title, button1, button2, nullptr, text, args);
    va_end(args);
    const char *labels[] = {button1, button2};
    return buttonNumber(pressed, labels, 2);
}

extern "C" int zorpWinTernary(const char *title, const char *button1, const char *button2,
                              const char *button3, const char *text, ...)
{
    va_list args;
    va_start(args, text);
    const char *pressed = zorpvwindow(title, button1, button2, button3, text, args);
    va_end(args);
    const char *labels[] = {button1, button2, button3};
    return buttonNumber(pressed, labels, 3);
}

extern "C" int zorpWinMenu(const char *title, const char *text, int suggestedWidth, int flexDown,
                           int flexUp, int maxListHeight, const char *const *items,
                           int *listItem, const char *button1, ...)
{
    zorpComponent textbox = zorpTextboxReflowed(-1, -1, text, suggestedWidth, flexDown, flexUp, 0);

    int numItems = 0;
    while (items && items[numItems])
        numItems++;
    int listHeight = numItems < maxListHeight ? numItems : maxListHeight;
    int listFlags = zorpFlagReturnExit;
    if (numItems > listHeight)
        listFlags |= zorpFlagScroll;
    zorpComponent listbox = zorpListbox(-1, -1, listHeight, listFlags);
    for (int i = 0; i < numItems; i++)
        zorpListboxAppendEntry(listbox, items[i], reinterpret_cast<const void *>(static_cast<intptr_t>(i)));
    if (listItem)
        zorpListboxSetCurrent(listbox, *listItem);

    ButtonRow row;
    va_list args;
    va_start(args, button1);
    row.make(button1, args);
    va_end(args);

    zorpGrid grid = zorpGridSimpleWindow(textbox, listbox, row.grid);
    zorpGridWrappedWindow(grid, title);
    zorpComponent form = zorpForm(nullptr, nullptr, 0);
    zorpGridAddComponentsToForm(grid, form, 1);
    zorpGridFree(grid, 1);

    zorpComponent ended = zorpRunForm(form);
    if (listItem)
        *listItem = static_cast<int>(reinterpret_cast<intptr_t>(zorpListboxGetCurrent(listbox)));

    int answer = row.number(ended);
    zorpFormDestroy(form);
    zorpPopWindow();
    return answer;
}

extern "C" int zorpWinEntries(const char *title, const char *text, int suggestedWidth,
                              int flexDown, int flexUp, int dataWidth,
                              struct zorpWinEntry *items, const char *button1, ...)
{
    zorpComponent textbox = zorpTextboxReflowed(-1, -1, text, suggestedWidth, flexDown, flexUp, 0);

    int numItems = 0;
    while (items && items[numItems].label)
        numItems++;

    ButtonRow row;
    va_list args;
    va_start(args, button1);
    row.make(button1, args);
    va_end(args);

    zorpGrid entryGrid = zorpCreateGrid(2, numItems);
    for (int i = 0; i < numItems; i++) {
        zorpWinEntry &item = items[i];
        zorpGridSetField(entryGrid, 0, i, zorpGridComponent, zorpLabel(-1, -1, item.label),
                         0, 0, 0, 0, zorpAnchorLeft, 0);
        zorpComponent entry = zorpEntry(-1, -1, item.value ? *item.value : nullptr, dataWidth,
                                        item.value, item.flags);
        zorpGridSetField(entryGrid, 1, i, zorpGridComponent, entry, 1, 0, 0, 0, 0, 0);
    }

    zorpGrid grid = zorpCreateGrid(1, 3);
    zorpGridSetField(grid, 0, 0, zorpGridComponent, textbox, 0, 0, 0, 0, zorpAnchorLeft, 0);
    zorpGridSetField(grid, 0, 1, zorpGridSubgrid, entryGrid, 0, 1, 0, 0, 0, 0);
    zorpGridSetField(grid, 0, 2, zorpGridSubgrid, row.grid, 0, 1, 0, 0, 0, zorpGridFlagGrowX);

    zorpComponent form = zorpForm(nullptr, nullptr, 0);
    zorpGridAddComponentsToForm(grid, form, 1);
    zorpGridWrappedWindow(grid, title);
    zorpGridFree(grid, 1);

    zorpComponent ended = zorpRunForm(form);

    // The entries' texts live only as long as the form: copy them out now,
    // whatever ended the form.
    for (int i = 0; i < numItems; i++) {
        char **value = items[i].value;
        if (value)
            *value = strdup(*value ? *value : "");
    }

    int answer = row.number(ended);
    zorpFormDestroy(form);
    zorpPopWindow();
    return answer;
}
