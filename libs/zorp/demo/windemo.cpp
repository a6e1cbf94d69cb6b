// windemo: opens each kind of dialog window in turn over a background
// screen, then prints what every dialog answered.
//
// Usage: windemo        (no arguments)
// Keys: Tab / Shift-Tab and the arrows move the focus, Enter or Space
// presses a button, F12 ends a dialog without a button.
#include <curses.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zorp.h"
#include "zorp_windows.h"

namespace {

void drawBackground(const char *hint)
{
    erase();
    mvaddstr(0, 0, "Vemox text-mode dialog demo");
    mvhline(1, 0, '=', COLS);
    for (int row = 3; row < LINES - 2; row += 2)
        mvprintw(row, 2, "background line %d: what lies beneath the dialogs", row);
    mvaddstr(LINES - 1, 0, hint);
    refresh();
}

} // namespace

int main(int argc, char **)
{
    if (argc > 1) {
        std::fprintf(stderr, "usage: windemo\n");
        return 2;
    }
    if (zorpInit() != 0) {
        std::fprintf(stderr, "windemo: cannot set up the terminal\n");
        return 1;
    }
    drawBackground("Tab/arrows: move  Enter/Space: press  F12: leave without a button");

    std::vector<std::string> results;

    int choice = zorpWinChoice("Delete files", "Yes", "No",
                               "Delete the %d selected files from %s?", 3, "/srv/demo");
    results.push_back("choice: " + std::to_string(choice));

    static const char *const colours[] = {"Black", "Red",    "Green", "Yellow", "Blue",   "Magenta",
                                          "Cyan",  "White",  "Grey",  "Orange", "Purple", "Brown",
                                          nullptr};
    int item = 2;
    int menu = zorpWinMenu("Panel colour", "Pick the colour of the panel:", 30, 5, 5, 10, colours,
                           &item, "Ok", "Cancel", nullptr);
    results.push_back("menu: " + std::to_string(menu) + " item " + std::to_string(item) + " (" +
                      colours[item] + ")");

    char *user = const_cast<char *>("guest");
    char *host = nullptr;
    zorpWinEntry fields[] = {{"User:", &user, 0},
                             {"Host:", &host, zorpFlagScroll},
                             {nullptr, nullptr, 0}};
    int entries = zorpWinEntries("Log in", "Whom and where to log in as:", 30, 5, 5, 16, fields,
                                 "Ok", "Cancel", nullptr);
    results.push_back("entries: " + std::to_string(entries) + " user=\"" +
                      (user ? user : "(none)") + "\" host=\"" + (host ? host : "(none)") + "\"");
    std::free(user);
    std::free(host);

    int ternary = zorpWinTernary("Unsaved changes", "Save", "Discard", "Cancel",
                                 "The file %s has unsaved changes. Save them before closing?",
                                 "notes.txt");
    results.push_back("ternary: " + std::to_string(ternary));

    std::string licence;
    for (int n = 1; n <= 20; n++)
        licence += "Clause " + std::to_string(n) + ": the demo may be run as often as you like.\n";
    zorpWinMessage("Licence", "Close", "%s", licence.c_str());
    results.push_back("message: closed");

    // Only the hint changes: the rest shows what closing the windows left.
    move(LINES - 1, 0);
    clrtoeol();
    mvaddstr(LINES - 1, 0, "All dialogs closed. Press any key to quit.");
    refresh();
    getch();
    zorpFinished();

    for (const std::string &r : results)
        std::printf("%s\n", r.c_str());
    return 0;
}
