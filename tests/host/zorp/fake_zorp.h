// A recording fake of the windowing library for the dialog-window tests.
//
// Every component and grid the code under test creates is kept (owned by
// the recorder) so that tests can look at what was built after the call
// returned; destroying or freeing only marks them, except for the entries'
// text buffers, which are really freed when their form is destroyed so that
// AddressSanitizer catches any later use.  zorpRunForm asks the test's
// script which component ended the form.
#ifndef FAKE_ZORP_H
#define FAKE_ZORP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorp.h"

namespace fake {

enum class Kind { textbox, button, label, entry, listbox, form };

struct Cell {
    zorpGridElement type = zorpGridEmpty;
    void *val = nullptr;
    int padLeft = 0, padTop = 0, padRight = 0, padBottom = 0;
    int anchor = 0;
    int flags = 0;
};

struct ReflowCall {
    std::string text;
    int width, flexDown, flexUp;
    size_t allocated; // size of the block text was passed in
};

} // namespace fake

struct zorpComponent_s {
    fake::Kind kind;
    int left, top;
    int width = 0, height = 0, flags = 0;
    std::string text;                  // text box text, button or label text
    const char *labelAddress = nullptr; // button label as passed
    bool reflowed = false;
    int flexDown = 0, flexUp = 0;

    // entry
    bool initialNull = false;
    std::string initial;
    char **result = nullptr;
    char *buffer = nullptr;

    // list box
    std::vector<std::pair<std::string, intptr_t>> items;
    int current = 0;

    // form
    std::vector<zorpComponent_s *> members;
    zorpComponent_s *owner = nullptr;
    bool destroyed = false;
};

struct zorpGrid_s {
    int cols, rows;
    std::vector<fake::Cell> cells;
    bool freed = false;
    fake::Cell &at(int c, int r) { return cells.at(static_cast<size_t>(r * cols + c)); }
};

namespace fake {

struct Recorder {
    std::vector<std::unique_ptr<zorpComponent_s>> components;
    std::vector<std::unique_ptr<zorpGrid_s>> grids;
    std::vector<ReflowCall> reflows;
    std::vector<std::string> titles;      // windows opened
    std::vector<zorpGrid_s *> windowGrids; // the grid each window was opened for
    int windowsOpen = 0;
    std::vector<int> resizes;
    zorpComponent_s *ranForm = nullptr;
    int runs = 0;

    // Which component ends the form; by default the form itself.
    std::function<zorpComponent(zorpComponent form)> script;

    std::vector<zorpComponent_s *> all(Kind k) const;
    zorpComponent_s *only(Kind k) const; // fails the test unless exactly one
};

extern Recorder *recorder;

// Script helpers, used inside a script.
zorpComponent button(zorpComponent form, int number); // 1-based among the form's buttons
void typeInto(zorpComponent entry, const std::string &text);

} // namespace fake

#endif
