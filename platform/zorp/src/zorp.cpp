// Components, grids, forms and the window stack of the windowing library,
// drawn with ncurses.  Only ASCII is drawn (borders included), so that what
// the terminal shows is the same on every terminal type.
#include "zorp.h"

#include <curses.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "reflow.h"

namespace {

enum class Kind { textbox, button, label, entry, listbox, form };

struct ListItem {
    std::string text;
    const void *data;
};

} // namespace

struct zorpComponent_s {
    Kind kind;
    int left, top;       // relative to the window's outer corner
    int width, height;   // on screen
    int flags = 0;
    zorpComponent_s *owner = nullptr; // form that will destroy it

    // button, label
    std::string text;

    // text box
    std::vector<std::string> lines;
    int textWidth = 0;
    int firstLine = 0;

    // entry
    std::string value;
    char **result = nullptr;
    size_t cursor = 0;
    size_t firstShown = 0;

    // list box
    std::vector<ListItem> items;
    int current = 0;
    int firstItem = 0;

    // form
    std::vector<zorpComponent_s *> members;

    zorpComponent_s(Kind k, int l, int t) : kind(k), left(l), top(t), width(0), height(1) {}
};

namespace {

struct Cell {
    zorpGridElement type = zorpGridEmpty;
    void *val = nullptr;
    int padLeft = 0, padTop = 0, padRight = 0, padBottom = 0;
    int anchor = 0;
    int flags = 0;
};

} // namespace

struct zorpGrid_s {
    int cols, rows;
    std::vector<Cell> cells;
    Cell &at(int c, int r) { return cells[static_cast<size_t>(r * cols + c)]; }
};

namespace {

// A dialog window is a pad of its own full size: its contents survive any
// terminal size, and it is shown centred on whatever screen there is.
struct Window {
    WINDOW *win;
    int width, height;
};

std::vector<Window> windowStack;
SCREEN *theScreen = nullptr;

// What the program drew beneath the windows, as last seen: the terminal
// library forgets the parts of the screen a shrinking terminal cuts off, and
// they are put back from here when it grows again.
WINDOW *background = nullptr;
int backgroundRows = 0, backgroundCols = 0; // how much of it holds a copy
int seenRows = 0, seenCols = 0;             // the screen size at the last copy


// ---- drawing helpers ------------------------------------------------------

// Writes s at (y, x) of win, cut at the window's right edge.
void put(WINDOW *win, int y, int x, const std::string &s, attr_t attr = A_NORMAL)
{
    int maxy = getmaxy(win), maxx = getmaxx(win);
    if (y < 0 || y >= maxy || x >= maxx)
        return;
    std::string t = s;
    if (x < 0) {
        if (static_cast<size_t>(-x) >= t.size())
            return;
        t.erase(0, static_cast<size_t>(-x));
        x = 0;
    }
    if (static_cast<int>(t.size()) > maxx - x)
        t.resize(static_cast<size_t>(maxx - x));
    wattrset(win, attr);
    mvwaddnstr(win, y, x, t.c_str(), static_cast<int>(t.size()));
    wattrset(win, A_NORMAL);
}

std::string padded(const std::string &s, size_t width, char fill = ' ')
{
    std::string t = s.substr(0, width);
    t.resize(width, fill);
    return t;
}

// One character of a scroll bar of height rows showing rows [first, first+rows) of total.
char scrollMark(int row, int rows, int first, int total)
{
    if (row == 0 && first > 0)
        return '^';
    if (row == rows - 1 && first + rows < total)
        return 'v';
    return '|';
}

bool focusable(const zorpComponent_s *co)
{
    switch (co->kind) {
    case Kind::button:
    case Kind::listbox:
        return true;
    case Kind::entry:
        return !(co->flags & zorpFlagDisabled);
    case Kind::textbox:
        return (co->flags & zorpFlagScroll) != 0;
    default:
        return false;
    }
}

void drawComponent(WINDOW *win, zorpComponent_s *co, bool focused)
{
    if (co->left < 0 || co->top < 0)
        return;
    switch (co->kind) {
    case Kind::label:
        put(win, co->top, co->left, co->text);
        break;
    case Kind::button:
        if (focused)
            put(win, co->top, co->left, "[<" + co->text + ">]", A_REVERSE);
        else
            put(win, co->top, co->left, "[ " + co->text + " ]");
        break;
    case Kind::textbox: {
        bool bar = co->flags & zorpFlagScroll;
        int total = static_cast<int>(co->lines.size());
        for (int r = 0; r < co->height; r++) {
            int i = co->firstLine + r;
            std::string line = i < total ? co->lines[static_cast<size_t>(i)] : "";
            line = padded(line, static_cast<size_t>(co->textWidth));
            if (bar) {
                line += ' ';
                line += scrollMark(r, co->height, co->firstLine, total);
            }
            put(win, co->top + r, co->left, line);
        }
        break;
    }
    case Kind::entry: {
        size_t w = static_cast<size_t>(co->width);
        std::string shown;
        if (!(co->flags & zorpFlagHidden) && co->firstShown < co->value.size())
            shown = co->value.substr(co->firstShown, w);
        put(win, co->top, co->left, padded(shown, w, '_'), focused ? A_BOLD : A_NORMAL);
        break;
    }
    case Kind::listbox: {
        bool bar = co->flags & zorpFlagScroll;
        int total = static_cast<int>(co->items.size());
        size_t textWidth = static_cast<size_t>(co->width - 1 - (bar ? 2 : 0));
        for (int r = 0; r < co->height; r++) {
            int i = co->firstItem + r;
            bool cur = i == co->current && i < total;
            std::string line = cur ? ">" : " ";
            line += padded(i < total ? co->items[static_cast<size_t>(i)].text : "", textWidth);
            attr_t attr = cur && focused ? A_REVERSE : A_NORMAL;
            put(win, co->top + r, co->left, line, attr);
            if (bar) {
                std::string mark = " ";
                mark += scrollMark(r, co->height, co->firstItem, total);
                put(win, co->top + r, co->left + 1 + static_cast<int>(textWidth), mark);
            }
        }
        break;
    }
    case Kind::form:
        break;
    }
}

void destroyComponent(zorpComponent_s *co)
{
    if (co->kind == Kind::form)
        for (zorpComponent_s *m : co->members)
            destroyComponent(m);
    delete co;
}

void listboxFit(zorpComponent_s *co)
{
    int n = static_cast<int>(co->items.size());
    if (co->current >= n)
        co->current = n - 1;
    if (co->current < 0)
        co->current = 0;
    if (co->current < co->firstItem)
        co->firstItem = co->current;
    if (co->current >= co->firstItem + co->height)
        co->firstItem = co->current - co->height + 1;
    if (co->firstItem < 0)
        co->firstItem = 0;
}

void listboxResize(zorpComponent_s *co)
{
    size_t w = 0;
    for (const ListItem &it : co->items)
        w = std::max(w, it.text.size());
    co->width = 1 + static_cast<int>(w) + ((co->flags & zorpFlagScroll) ? 2 : 0);
}

void entryPublish(zorpComponent_s *co)
{
    if (co->result)
        *co->result = co->value.data();
}

void entryFit(zorpComponent_s *co)
{
    // The cursor stays in view; an initial text longer than the entry is
    // kept whole and shown from where the cursor is.
    size_t w = static_cast<size_t>(co->width);
    if (w == 0)
        return;
    // A text that fits is shown from its start: with the entry full, the
    // cursor after its last character sits on the last column (where it is
    // drawn), not one column past it.
    if (co->value.size() <= w) {
        co->firstShown = 0;
        return;
    }
    if (co->cursor < co->firstShown)
        co->firstShown = co->cursor;
    if (co->cursor >= co->firstShown + w)
        co->firstShown = co->cursor - w + 1;
}

// ---- grid layout ------------------------------------------------------------

void naturalSize(const Cell &cell, int &w, int &h);

void gridSizes(zorpGrid_s *g, std::vector<int> &colw, std::vector<int> &rowh)
{
    colw.assign(static_cast<size_t>(std::max(g->cols, 0)), 0);
    rowh.assign(static_cast<size_t>(std::max(g->rows, 0)), 0);
    for (int r = 0; r < g->rows; r++)
        for (int c = 0; c < g->cols; c++) {
            const Cell &cell = g->at(c, r);
            int w = 0, h = 0;
            naturalSize(cell, w, h);
            if (cell.type != zorpGridEmpty) {
                w += cell.padLeft + cell.padRight;
                h += cell.padTop + cell.padBottom;
            }
            colw[static_cast<size_t>(c)] = std::max(colw[static_cast<size_t>(c)], w);
            rowh[static_cast<size_t>(r)] = std::max(rowh[static_cast<size_t>(r)], h);
        }
}

void gridSize(zorpGrid_s *g, int &w, int &h)
{
    std::vector<int> colw, rowh;
    gridSizes(g, colw, rowh);
    w = 0;
    h = 0;
    for (int x : colw)
        w += x;
    for (int y : rowh)
        h += y;
}

void naturalSize(const Cell &cell, int &w, int &h)
{
    w = h = 0;
    if (cell.type == zorpGridComponent && cell.val) {
        auto *co = static_cast<zorpComponent_s *>(cell.val);
        w = co->width;
        h = co->height;
    } else if (cell.type == zorpGridSubgrid && cell.val) {
        gridSize(static_cast<zorpGrid_s *>(cell.val), w, h);
    }
}

int anchored(int start, int room, int size, int anchor, int lowBit, int highBit)
{
    if (anchor & lowBit)
        return start;
    if (anchor & highBit)
        return start + room - size;
    return start + (room - size) / 2;
}

// Places the grid with its corner at (left, top); width may exceed the
// natural width, in which case the extra columns are shared out evenly.
void gridPlace(zorpGrid_s *g, int left, int top, int width)
{
    std::vector<int> colw, rowh;
    gridSizes(g, colw, rowh);
    int natural = 0;
    for (int x : colw)
        natural += x;
    if (width > natural && g->cols > 0) {
        int extra = width - natural;
        for (int c = 0; c < g->cols; c++)
            colw[static_cast<size_t>(c)] += extra / g->cols + (c < extra % g->cols ? 1 : 0);
    }
    int y = top;
    for (int r = 0; r < g->rows; r++) {
        int x = left;
        for (int c = 0; c < g->cols; c++) {
            const Cell &cell = g->at(c, r);
            int roomW = colw[static_cast<size_t>(c)] - cell.padLeft - cell.padRight;
            int roomH = rowh[static_cast<size_t>(r)] - cell.padTop - cell.padBottom;
            int ax = x + cell.padLeft, ay = y + cell.padTop;
            int w = 0, h = 0;
            naturalSize(cell, w, h);
            if (cell.flags & zorpGridFlagGrowX)
                w = std::max(w, roomW);
            int px = anchored(ax, roomW, w, cell.anchor, zorpAnchorLeft, zorpAnchorRight);
            int py = anchored(ay, roomH, h, cell.anchor, zorpAnchorTop, zorpAnchorBottom);
            if (cell.type == zorpGridComponent && cell.val) {
                auto *co = static_cast<zorpComponent_s *>(cell.val);
                co->left = px;
                co->top = py;
            } else if (cell.type == zorpGridSubgrid && cell.val) {
                gridPlace(static_cast<zorpGrid_s *>(cell.val), px, py, w);
            }
            x += colw[static_cast<size_t>(c)];
        }
        y += rowh[static_cast<size_t>(r)];
    }
}

// ---- screen --------------------------------------------------------------------

void saveBackground()
{
    int rows = std::max(LINES, backgroundRows), cols = std::max(COLS, backgroundCols);
    if (!background || rows > getmaxy(background) || cols > getmaxx(background)) {
        WINDOW *grown = newpad(rows, cols);
        if (!grown)
            return;
        if (background) {
            copywin(background, grown, 0, 0, 0, 0, backgroundRows - 1, backgroundCols - 1, FALSE);
            delwin(background);
        }
        background = grown;
    }
    copywin(stdscr, background, 0, 0, 0, 0, LINES - 1, COLS - 1, FALSE);
    backgroundRows = rows;
    backgroundCols = cols;
    seenRows = LINES;
    seenCols = COLS;
}

// After a resize: the parts of the screen that were cut off since the last
// copy come back from it.
void restoreBackground()
{
    if (!background)
        return;
    int rows = std::min(LINES, backgroundRows), cols = std::min(COLS, backgroundCols);
    if (rows > seenRows && cols > 0)
        copywin(background, stdscr, seenRows, 0, seenRows, 0, rows - 1, cols - 1, FALSE);
    int keptRows = std::min(rows, seenRows);
    if (cols > seenCols && keptRows > 0)
        copywin(background, stdscr, 0, seenCols, 0, seenCols, keptRows - 1, cols - 1, FALSE);
    saveBackground();
}

bool windowsFit()
{
    for (const Window &w : windowStack)
        if (w.width > COLS || w.height > LINES)
            return false;
    return true;
}

// Where a window's corner lies on the current screen: centred.
int windowLeft(const Window &w) { return (COLS - w.width) / 2; }
int windowTop(const Window &w) { return (LINES - w.height) / 2; }

void showWindow(const Window &w)
{
    int top = windowTop(w), left = windowLeft(w);
    pnoutrefresh(w.win, 0, 0, top, left, top + w.height - 1, left + w.width - 1);
}

// Shows the background and the window stack, the top window last so that
// the cursor is where it put it.  When a window does not fit, a notice says
// so instead, until the terminal is large enough again.
void redrawAll()
{
    if (!windowsFit()) {
        WINDOW *notice = newwin(LINES, COLS, 0, 0);
        if (!notice)
            return;
        int needCols = 0, needRows = 0;
        for (const Window &w : windowStack) {
            needCols = std::max(needCols, w.width);
            needRows = std::max(needRows, w.height);
        }
        // The notice fits the terminal: wrapped at its width, and where
        // even that is too tall, the size needed alone.
        char size[32];
        std::snprintf(size, sizeof size, "%dx%d", needCols, needRows);
        std::vector<std::string> lines = zorp::wrapText(std::string("Terminal too small: needs ") + size, COLS);
        if (static_cast<int>(lines.size()) > LINES)
            lines = zorp::wrapText(size, COLS);
        for (int row = 0; row < LINES && row < static_cast<int>(lines.size()); row++)
            mvwaddnstr(notice, row, 0, lines[row].c_str(), COLS);
        curs_set(0);
        wnoutrefresh(notice);
        doupdate();
        delwin(notice);
        return;
    }
    touchwin(stdscr);
    wnoutrefresh(stdscr);
    for (Window &w : windowStack) {
        touchwin(w.win);
        showWindow(w);
    }
    doupdate();
}

WINDOW *topWindow() { return windowStack.empty() ? stdscr : windowStack.back().win; }

bool isEnter(int ch) { return ch == '\n' || ch == '\r' || ch == KEY_ENTER; }

enum class Step { none, next, prev, exit };

// What a key does to the focused component.
Step handleKey(zorpComponent_s *co, int ch)
{
    switch (co->kind) {
    case Kind::button:
        if (isEnter(ch) || ch == ' ')
            return Step::exit;
        if (ch == KEY_UP || ch == KEY_LEFT)
            return Step::prev;
        if (ch == KEY_DOWN || ch == KEY_RIGHT)
            return Step::next;
        return Step::none;

    case Kind::listbox: {
        int n = static_cast<int>(co->items.size());
        switch (ch) {
        case KEY_UP: co->current--; break;
        case KEY_DOWN: co->current++; break;
        case KEY_PPAGE: co->current -= co->height; break;
        case KEY_NPAGE: co->current += co->height; break;
        case KEY_HOME: co->current = 0; break;
        case KEY_END: co->current = n - 1; break;
        case KEY_LEFT: return Step::prev;
        case KEY_RIGHT: return Step::next;
        default:
            if (isEnter(ch))
                return (co->flags & zorpFlagReturnExit) ? Step::exit : Step::next;
            return Step::none;
        }
        listboxFit(co);
        return Step::none;
    }

    case Kind::textbox: {
        int maxFirst = std::max(0, static_cast<int>(co->lines.size()) - co->height);
        switch (ch) {
        case KEY_UP: co->firstLine--; break;
        case KEY_DOWN: co->firstLine++; break;
        case KEY_PPAGE: co->firstLine -= co->height; break;
        case KEY_NPAGE: co->firstLine += co->height; break;
        case KEY_LEFT: return Step::prev;
        case KEY_RIGHT: return Step::next;
        default:
            return isEnter(ch) ? Step::next : Step::none;
        }
        co->firstLine = std::clamp(co->firstLine, 0, maxFirst);
        return Step::none;
    }

    case Kind::entry: {
        std::string &v = co->value;
        if (isEnter(ch))
            return (co->flags & zorpFlagReturnExit) ? Step::exit : Step::next;
        switch (ch) {
        case KEY_UP: return Step::prev;
        case KEY_DOWN: return Step::next;
        case KEY_LEFT: if (co->cursor > 0) co->cursor--; break;
        case KEY_RIGHT: if (co->cursor < v.size()) co->cursor++; break;
        case KEY_HOME: case 1: co->cursor = 0; break;
        case KEY_END: case 5: co->cursor = v.size(); break;
        case KEY_BACKSPACE: case 127: case 8:
            if (co->cursor > 0) {
                v.erase(co->cursor - 1, 1);
                co->cursor--;
            }
            break;
        case KEY_DC:
            if (co->cursor < v.size())
                v.erase(co->cursor, 1);
            break;
        default:
            if (ch >= 32 && ch < 127) {
                // An entry that does not scroll is full at its width: the
                // key is refused with a beep rather than lost unseen.
                bool room = (co->flags & zorpFlagScroll) || v.size() < static_cast<size_t>(co->width);
                if (room) {
                    v.insert(co->cursor, 1, static_cast<char>(ch));
                    co->cursor++;
                } else {
                    beep();
                }
            }
            break;
        }
        entryFit(co);
        entryPublish(co);
        return Step::none;
    }

    default:
        return Step::none;
    }
}

int nextFocus(const std::vector<zorpComponent_s *> &m, int from, int dir)
{
    int n = static_cast<int>(m.size());
    for (int k = 1; k <= n; k++) {
        int i = ((from + dir * k) % n + n) % n;
        if (focusable(m[static_cast<size_t>(i)]))
            return i;
    }
    return from;
}

} // namespace

// ---- screen --------------------------------------------------------------------

extern "C" int zorpInit(void)
{
    if (theScreen)
        return 0;
    theScreen = newterm(nullptr, stdout, stdin);
    if (!theScreen)
        return -1;
    set_term(theScreen);
    cbreak();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // Nothing uses a lone Escape; the delay only keeps a key sequence that
    // arrives in pieces from being read as separate keys.
    set_escdelay(100);
    curs_set(0);
    erase();
    refresh();
    return 0;
}

extern "C" void zorpFinished(void)
{
    if (!theScreen)
        return;
    while (!windowStack.empty()) {
        delwin(windowStack.back().win);
        windowStack.pop_back();
    }
    if (background)
        delwin(background);
    background = nullptr;
    backgroundRows = backgroundCols = seenRows = seenCols = 0;
    curs_set(1);
    endwin();
    delscreen(theScreen);
    theScreen = nullptr;
}

extern "C" void zorpResizeScreen(int redraw)
{
    if (!theScreen)
        return;
    if (LINES != seenRows || COLS != seenCols)
        restoreBackground();
    if (redraw)
        clearok(curscr, TRUE);
    redrawAll();
}

// ---- components -------------------------------------------------------------

extern "C" zorpComponent zorpTextbox(int left, int top, int width, int height, int flags)
{
    auto *co = new zorpComponent_s(Kind::textbox, left, top);
    co->flags = flags;
    co->textWidth = std::max(width, 1);
    co->height = std::max(height, 1);
    co->width = co->textWidth + ((flags & zorpFlagScroll) ? 2 : 0);
    return co;
}

extern "C" void zorpTextboxSetText(zorpComponent co, const char *text)
{
    std::string t = text ? text : "";
    co->lines.clear();
    co->firstLine = 0;
    if (co->flags & zorpFlagWrap) {
        co->lines = zorp::wrapText(t, co->textWidth);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t nl = t.find('\n', pos);
        co->lines.push_back(t.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
}

extern "C" zorpComponent zorpTextboxReflowed(int left, int top, const char *text, int width,
                                             int flexDown, int flexUp, int flags)
{
    int w = 0, h = 0;
    char *flowed = zorpReflowText(text, width, flexDown, flexUp, &w, &h);
    zorpComponent co = zorpTextbox(left, top, w, h, flags);
    zorpTextboxSetText(co, flowed ? flowed : "");
    std::free(flowed);
    return co;
}

extern "C" zorpComponent zorpButton(int left, int top, const char *text)
{
    auto *co = new zorpComponent_s(Kind::button, left, top);
    co->text = text ? text : "";
    co->width = static_cast<int>(co->text.size()) + 4;
    return co;
}

extern "C" zorpComponent zorpLabel(int left, int top, const char *text)
{
    auto *co = new zorpComponent_s(Kind::label, left, top);
    co->text = text ? text : "";
    co->width = static_cast<int>(co->text.size());
    return co;
}

extern "C" zorpComponent zorpEntry(int left, int top, const char *initialValue, int width,
                                   char **resultPtr, int flags)
{
    auto *co = new zorpComponent_s(Kind::entry, left, top);
    co->flags = flags;
    co->width = std::max(width, 1);
    co->value = initialValue ? initialValue : "";
    co->cursor = co->value.size();
    co->result = resultPtr;
    entryFit(co);
    entryPublish(co);
    return co;
}

extern "C" zorpComponent zorpListbox(int left, int top, int height, int flags)
{
    auto *co = new zorpComponent_s(Kind::listbox, left, top);
    co->flags = flags;
    co->height = std::max(height, 1);
    listboxResize(co);
    return co;
}

extern "C" int zorpListboxAppendEntry(zorpComponent co, const char *text, const void *data)
{
    co->items.push_back(ListItem{text ? text : "", data});
    listboxResize(co);
    return 0;
}

extern "C" void zorpListboxSetCurrent(zorpComponent co, int num)
{
    co->current = num;
    listboxFit(co);
}

extern "C" void *zorpListboxGetCurrent(zorpComponent co)
{
    if (co->items.empty())
        return nullptr;
    return const_cast<void *>(co->items[static_cast<size_t>(co->current)].data);
}

// ---- grids ------------------------------------------------------------------

extern "C" zorpGrid zorpCreateGrid(int cols, int rows)
{
    auto *g = new zorpGrid_s;
    g->cols = std::max(cols, 0);
    g->rows = std::max(rows, 0);
    g->cells.resize(static_cast<size_t>(g->cols * g->rows));
    return g;
}

extern "C" void zorpGridSetField(zorpGrid grid, int col, int row, enum zorpGridElement type,
                                 void *val, int padLeft, int padTop, int padRight,
                                 int padBottom, int anchor, int flags)
{
    if (col < 0 || row < 0 || col >= grid->cols || row >= grid->rows)
        return;
    Cell &c = grid->at(col, row);
    c.type = type;
    c.val = val;
    c.padLeft = padLeft;
    c.padTop = padTop;
    c.padRight = padRight;
    c.padBottom = padBottom;
    c.anchor = anchor;
    c.flags = flags;
}

extern "C" zorpGrid zorpGridSimpleWindow(zorpComponent text, zorpComponent middle, zorpGrid buttons)
{
    zorpGrid g = zorpCreateGrid(1, 3);
    zorpGridSetField(g, 0, 0, zorpGridComponent, text, 0, 0, 0, 0, zorpAnchorLeft, 0);
    zorpGridSetField(g, 0, 1, zorpGridComponent, middle, 0, 1, 0, 0, 0, 0);
    zorpGridSetField(g, 0, 2, zorpGridSubgrid, buttons, 0, 1, 0, 0, 0, zorpGridFlagGrowX);
    return g;
}

extern "C" void zorpGridWrappedWindow(zorpGrid grid, const char *title)
{
    if (!theScreen)
        return;
    std::string t = title ? title : "";
    int gw = 0, gh = 0;
    gridSize(grid, gw, gh);
    // Border and one blank column and row of padding on every side.
    int inner = std::max(gw, static_cast<int>(t.size()) + 2);
    int width = inner + 4;
    int height = gh + 4;
    saveBackground();
    WINDOW *win = newpad(height, width);
    if (!win)
        return;
    keypad(win, TRUE);
    wborder(win, '|', '|', '-', '-', '+', '+', '+', '+');
    if (!t.empty())
        put(win, 0, (width - static_cast<int>(t.size()) - 2) / 2, " " + t + " ");
    windowStack.push_back(Window{win, width, height});
    gridPlace(grid, 2 + (inner - gw) / 2, 2, gw);
    redrawAll();
}

extern "C" void zorpGridAddComponentsToForm(zorpGrid grid, zorpComponent form, int recurse)
{
    for (int r = 0; r < grid->rows; r++)
        for (int c = 0; c < grid->cols; c++) {
            const Cell &cell = grid->at(c, r);
            if (cell.type == zorpGridComponent && cell.val)
                zorpFormAddComponent(form, static_cast<zorpComponent>(cell.val));
            else if (cell.type == zorpGridSubgrid && cell.val && recurse)
                zorpGridAddComponentsToForm(static_cast<zorpGrid>(cell.val), form, recurse);
        }
}

extern "C" void zorpGridFree(zorpGrid grid, int recurse)
{
    if (!grid)
        return;
    if (recurse)
        for (const Cell &cell : grid->cells)
            if (cell.type == zorpGridSubgrid && cell.val)
                zorpGridFree(static_cast<zorpGrid>(cell.val), recurse);
    delete grid;
}

// ---- forms ------------------------------------------------------------------

extern "C" zorpComponent zorpForm(zorpComponent, void *, int)
{
    auto *co = new zorpComponent_s(Kind::form, 0, 0);
    co->width = co->height = 0;
    return co;
}

extern "C" void zorpFormAddComponent(zorpComponent form, zorpComponent co)
{
    if (!form || !co || co == form || co->owner)
        return;
    co->owner = form;
    form->members.push_back(co);
}

extern "C" void zorpFormAddComponents(zorpComponent form, ...)
{
    va_list ap;
    va_start(ap, form);
    while (zorpComponent co = va_arg(ap, zorpComponent))
        zorpFormAddComponent(form, co);
    va_end(ap);
}

extern "C" zorpComponent zorpRunForm(zorpComponent form)
{
    if (!theScreen)
        return form;
    WINDOW *win = topWindow();
    keypad(win, TRUE);
    std::vector<zorpComponent_s *> &m = form->members;
    int focus = -1;
    for (size_t i = 0; i < m.size() && focus < 0; i++)
        if (focusable(m[i]))
            focus = static_cast<int>(i);

    for (;;) {
        for (size_t i = 0; i < m.size(); i++)
            drawComponent(win, m[i], static_cast<int>(i) == focus);
        zorpComponent_s *f = focus >= 0 ? m[static_cast<size_t>(focus)] : nullptr;
        if (f && f->kind == Kind::entry && f->left >= 0) {
            int x = static_cast<int>(std::min(f->cursor - f->firstShown, static_cast<size_t>(f->width - 1)));
            wmove(win, f->top, f->left + x);
            curs_set(1);
        } else {
            curs_set(0);
        }
        if (windowStack.empty())
            wrefresh(win);
        else if (windowsFit()) {
            showWindow(windowStack.back());
            doupdate();
        }

        int ch = wgetch(win);
        if (ch == ERR)
            return form; // input is gone: end without a component
        if (ch == KEY_F(12))
            return form;
        // A new terminal size, or ^L: everything is drawn again, centred.
        if (ch == KEY_RESIZE || ch == 12) {
            zorpResizeScreen(1);
            continue;
        }
        // Keys meant for a window that cannot be seen are not acted on.
        if (!f || !windowsFit())
            continue;
        Step step;
        if (ch == '\t')
            step = Step::next;
        else if (ch == KEY_BTAB)
            step = Step::prev;
        else
            step = handleKey(f, ch);
        switch (step) {
        case Step::exit:
            curs_set(0);
            return f;
        case Step::next:
            focus = nextFocus(m, focus, 1);
            break;
        case Step::prev:
            focus = nextFocus(m, focus, -1);
            break;
        case Step::none:
            break;
        }
    }
}

extern "C" void zorpFormDestroy(zorpComponent form)
{
    if (form)
        destroyComponent(form);
}

extern "C" void zorpPopWindow(void)
{
    if (windowStack.empty())
        return;
    delwin(windowStack.back().win);
    windowStack.pop_back();
    redrawAll();
}
