// The stand-in's entries on a real terminal (a pseudo-terminal): what typing
// past the visible width does, and that a long initial text is kept.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <curses.h>

#include <algorithm>

#include "zorp.h"

namespace {

// In the child: one window with one entry, run until F12, then the entry's
// text on a line of its own.
[[noreturn]] void runEntry(const char *initial, int flags)
{
    if (zorpInit() != 0)
        _exit(3);
    char *value = nullptr;
    zorpComponent entry = zorpEntry(-1, -1, initial, 5, &value, flags);
    zorpGrid grid = zorpCreateGrid(1, 1);
    zorpGridSetField(grid, 0, 0, zorpGridComponent, entry, 0, 0, 0, 0, 0, 0);
    zorpGridWrappedWindow(grid, "Entry");
    zorpComponent form = zorpForm(nullptr, nullptr, 0);
    zorpGridAddComponentsToForm(grid, form, 1);
    zorpGridFree(grid, 1);
    zorpRunForm(form);
    // What the terminal shows, row by row, while the window is still up.
    std::string screen;
    for (int r = 0; r < LINES; r++) {
        char row[256] = "";
        mvwinnstr(curscr, r, 0, row, std::min(COLS, 255));
        screen += row;
        screen += '|';
    }
    std::string text = value ? value : "(null)";
    zorpFormDestroy(form);
    zorpPopWindow();
    zorpFinished();
    std::printf("\nSCREEN=[%s]\nVALUE=[%s]\n", screen.c_str(), text.c_str());
    std::fflush(stdout);
    _exit(0);
}

struct Session {
    std::string output;
    int status = -1;
};

// Runs runEntry on a pseudo-terminal of rows x cols, types keys once it
// drew (once drawn appeared), then F12.
Session typeInto(const char *initial, int flags, const std::string &keys, unsigned short rows = 25,
                 unsigned short cols = 80, const char *drawn = "Entry")
{
    Session run;
    int master = -1;
    struct winsize size = {rows, cols, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return run;
    if (pid == 0) {
        setenv("TERM", "xterm", 1);
        runEntry(initial, flags);
    }
    auto readSome = [&](int ms) {
        struct pollfd p = {master, POLLIN, 0};
        char buffer[4096];
        while (poll(&p, 1, ms) > 0) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            run.output.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    // Until the window is drawn.
    for (int i = 0; i < 100 && run.output.find(drawn) == std::string::npos; i++)
        readSome(50);
    for (char c : keys) {
        (void)!write(master, &c, 1);
        readSome(10);
    }
    // F12 as xterm sends it.
    (void)!write(master, "\033[24~", 5);
    for (int i = 0; i < 100 && run.output.find("VALUE=") == std::string::npos; i++)
        readSome(50);
    readSome(100);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    run.status = status;
    return run;
}

std::string valueOf(const Session &run)
{
    size_t at = run.output.find("VALUE=[");
    if (at == std::string::npos)
        return "(no value printed)";
    size_t end = run.output.find("]", at);
    return run.output.substr(at + 7, end - at - 7);
}

size_t bells(const std::string &s)
{
    size_t n = 0;
    // Bells inside escape sequences (xterm's title ends) do not count here:
    // the library sets no titles.
    for (size_t i = 0; i < s.size(); i++)
        n += s[i] == '\a';
    return n;
}

} // namespace

TEST(Entry, FullEntryRefusesKeysWithABell)
{
    Session run = typeInto("ab", 0, "cdefgh");
    EXPECT_EQ(valueOf(run), "abcde");
    EXPECT_EQ(bells(run.output), 3u) << "one bell for each refused key";
}

TEST(Entry, FullEntryShowsItsFirstCharacter)
{
    Session run = typeInto("ab", 0, "cde");
    EXPECT_EQ(valueOf(run), "abcde");
    size_t at = run.output.find("SCREEN=[");
    ASSERT_NE(at, std::string::npos);
    std::string screen = run.output.substr(at, run.output.find("]\n", at) - at);
    EXPECT_NE(screen.find("abcde"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("bcde_"), std::string::npos) << screen;
}

TEST(Entry, ScrollingEntryTakesEveryKey)
{
    Session run = typeInto("ab", zorpFlagScroll, "cdefgh");
    EXPECT_EQ(valueOf(run), "abcdefgh");
    EXPECT_EQ(bells(run.output), 0u);
}

TEST(Entry, LongInitialTextIsKeptWhole)
{
    // Cut to the width, the text would come back shorter than it was given
    // although the user changed nothing.
    Session run = typeInto("abcdefgh", 0, "");
    EXPECT_EQ(valueOf(run), "abcdefgh");
    Session typed = typeInto("abcdefgh", 0, "x");
    EXPECT_EQ(valueOf(typed), "abcdefgh");
    EXPECT_EQ(bells(typed.output), 1u);
}

// The rows of the screen the child printed, each without its trailing
// blanks, the empty ones left out, joined by single blanks.
std::string screenWords(const Session &run)
{
    size_t at = run.output.find("SCREEN=[");
    if (at == std::string::npos)
        return "(no screen printed)";
    std::string screen = run.output.substr(at + 8, run.output.find("]\n", at) - at - 8);
    std::string words;
    for (size_t start = 0, bar; (bar = screen.find('|', start)) != std::string::npos; start = bar + 1) {
        std::string row = screen.substr(start, bar - start);
        row.erase(row.find_last_not_of(' ') + 1);
        if (!row.empty())
            words += (words.empty() ? "" : " ") + row;
    }
    return words;
}

TEST(Notice, TooSmallTerminalShowsTheWholeSizeNeeded)
{
    // Eight columns: the notice is wrapped, not cut after its eighth
    // character.
    Session narrow = typeInto("ab", 0, "", 25, 8, "needs");
    std::string words = screenWords(narrow);
    int width = 0, height = 0;
    EXPECT_EQ(std::sscanf(words.c_str(), "Terminal too small: needs %dx%d", &width, &height), 2) << words;
    EXPECT_GT(width, 8) << words;
    EXPECT_EQ(words, "Terminal too small: needs " + std::to_string(width) + "x" + std::to_string(height));
    // Two rows hold no wrapped sentence: the size alone.
    Session flat = typeInto("ab", 0, "", 2, 8, "x");
    EXPECT_EQ(screenWords(flat), std::to_string(width) + "x" + std::to_string(height));
}
