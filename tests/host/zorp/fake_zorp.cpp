// The recording fake of the windowing library; see fake_zorp.h.
#include "fake_zorp.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// The allocator asks AddressSanitizer for the requested size of a block.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
extern "C" int __sanitizer_get_ownership(const volatile void *p);

namespace fake {

Recorder *recorder = nullptr;

std::vector<zorpComponent_s *> Recorder::all(Kind k) const
{
    std::vector<zorpComponent_s *> out;
    for (const auto &c : components)
        if (c->kind == k)
            out.push_back(c.get());
    return out;
}

zorpComponent_s *Recorder::only(Kind k) const
{
    std::vector<zorpComponent_s *> v = all(k);
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? nullptr : v[0];
}

zorpComponent button(zorpComponent form, int number)
{
    int n = 0;
    for (zorpComponent_s *m : form->members)
        if (m->kind == Kind::button && ++n == number)
            return m;
    ADD_FAILURE() << "form has no button " << number;
    return form;
}

void typeInto(zorpComponent entry, const std::string &text)
{
    // A real entry reallocates as it grows: the old text address goes stale.
    char *fresh = strdup(text.c_str());
    std::free(entry->buffer);
    entry->buffer = fresh;
    if (entry->result)
        *entry->result = fresh;
}

namespace {

Recorder &rec()
{
    if (!recorder) {
        ADD_FAILURE() << "no recorder";
        std::abort();
    }
    return *recorder;
}

zorpComponent_s *make(Kind k, int left, int top)
{
    auto c = std::make_unique<zorpComponent_s>();
    c->kind = k;
    c->left = left;
    c->top = top;
    zorpComponent_s *p = c.get();
    rec().components.push_back(std::move(c));
    return p;
}

void live(const zorpComponent_s *c)
{
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->destroyed) << "component used after its form was destroyed";
}

void destroy(zorpComponent_s *c)
{
    if (c->destroyed) {
        ADD_FAILURE() << "component destroyed twice";
        return;
    }
    c->destroyed = true;
    std::free(c->buffer);
    c->buffer = nullptr;
    for (zorpComponent_s *m : c->members)
        destroy(m);
}

} // namespace

} // namespace fake

using fake::Kind;
using fake::rec;

extern "C" {

int zorpInit(void) { return 0; }
void zorpFinished(void) {}
void zorpResizeScreen(int redraw) { rec().resizes.push_back(redraw); }

// Reflows to lines of exactly width characters (the last one shorter).
char *zorpReflowText(const char *text, int width, int flexDown, int flexUp, int *actualWidth,
                     int *actualHeight)
{
    size_t allocated = __sanitizer_get_ownership(text) ? __sanitizer_get_allocated_size(text) : 0;
    rec().reflows.push_back(fake::ReflowCall{text, width, flexDown, flexUp, allocated});
    int len = static_cast<int>(std::strlen(text));
    *actualWidth = len < width ? len : width;
    *actualHeight = len == 0 ? 1 : (len + width - 1) / width;
    return strdup(text);
}

zorpComponent zorpTextbox(int left, int top, int width, int height, int flags)
{
    zorpComponent_s *c = fake::make(Kind::textbox, left, top);
    c->width = width;
    c->height = height;
    c->flags = flags;
    return c;
}

void zorpTextboxSetText(zorpComponent co, const char *text)
{
    fake::live(co);
    co->text = text;
}

zorpComponent zorpTextboxReflowed(int left, int top, const char *text, int width, int flexDown,
                                  int flexUp, int flags)
{
    zorpComponent_s *c = fake::make(Kind::textbox, left, top);
    c->reflowed = true;
    c->text = text;
    c->width = width;
    c->flexDown = flexDown;
    c->flexUp = flexUp;
    c->flags = flags;
    return c;
}

zorpComponent zorpButton(int left, int top, const char *text)
{
    zorpComponent_s *c = fake::make(Kind::button, left, top);
    c->text = text;
    c->labelAddress = text;
    return c;
}

zorpComponent zorpLabel(int left, int top, const char *text)
{
    zorpComponent_s *c = fake::make(Kind::label, left, top);
    c->text = text;
    return c;
}

zorpComponent zorpEntry(int left, int top, const char *initialValue, int width, char **resultPtr,
                        int flags)
{
    zorpComponent_s *c = fake::make(Kind::entry, left, top);
    c->initialNull = initialValue == nullptr;
    c->initial = initialValue ? initialValue : "";
    c->width = width;
    c->flags = flags;
    c->result = resultPtr;
    c->buffer = strdup(c->initial.c_str());
    if (resultPtr)
        *resultPtr = c->buffer;
    return c;
}

zorpComponent zorpListbox(int left, int top, int height, int flags)
{
    zorpComponent_s *c = fake::make(Kind::listbox, left, top);
    c->height = height;
    c->flags = flags;
    return c;
}

int zorpListboxAppendEntry(zorpComponent co, const char *text, const void *data)
{
    fake::live(co);
    co->items.emplace_back(text, reinterpret_cast<intptr_t>(data));
    return 0;
}

void zorpListboxSetCurrent(zorpComponent co, int num)
{
    fake::live(co);
    co->current = num;
}

void *zorpListboxGetCurrent(zorpComponent co)
{
    fake::live(co);
    if (co->current < 0 || co->current >= static_cast<int>(co->items.size()))
        return nullptr;
    return reinterpret_cast<void *>(co->items[static_cast<size_t>(co->current)].second);
}

zorpGrid zorpCreateGrid(int cols, int rows)
{
    auto g = std::make_unique<zorpGrid_s>();
    g->cols = cols;
    g->rows = rows;
    g->cells.resize(static_cast<size_t>(cols * rows));
    zorpGrid_s *p = g.get();
    rec().grids.push_back(std::move(g));
    return p;
}

void zorpGridSetField(zorpGrid grid, int col, int row, enum zorpGridElement type, void *val,
                      int padLeft, int padTop, int padRight, int padBottom, int anchor, int flags)
{
    EXPECT_FALSE(grid->freed);
    if (col < 0 || row < 0 || col >= grid->cols || row >= grid->rows) {
        ADD_FAILURE() << "cell (" << col << ", " << row << ") outside a " << grid->cols << "x"
                      << grid->rows << " grid";
        return;
    }
    grid->at(col, row) = fake::Cell{type, val, padLeft, padTop, padRight, padBottom, anchor, flags};
}

zorpGrid zorpGridSimpleWindow(zorpComponent text, zorpComponent middle, zorpGrid buttons)
{
    zorpGrid g = zorpCreateGrid(1, 3);
    zorpGridSetField(g, 0, 0, zorpGridComponent, text, 0, 0, 0, 0, zorpAnchorLeft, 0);
    zorpGridSetField(g, 0, 1, zorpGridComponent, middle, 0, 1, 0, 0, 0, 0);
    zorpGridSetField(g, 0, 2, zorpGridSubgrid, buttons, 0, 1, 0, 0, 0, zorpGridFlagGrowX);
    return g;
}

void zorpGridWrappedWindow(zorpGrid grid, const char *title)
{
    EXPECT_FALSE(grid->freed);
    rec().titles.push_back(title);
    rec().windowGrids.push_back(grid);
    rec().windowsOpen++;
}

void zorpGridAddComponentsToForm(zorpGrid grid, zorpComponent form, int recurse)
{
    EXPECT_FALSE(grid->freed);
    EXPECT_EQ(recurse, 1);
    for (int r = 0; r < grid->rows; r++)
        for (int c = 0; c < grid->cols; c++) {
            fake::Cell &cell = grid->at(c, r);
            if (cell.type == zorpGridComponent)
                zorpFormAddComponent(form, static_cast<zorpComponent>(cell.val));
            else if (cell.type == zorpGridSubgrid && recurse)
                zorpGridAddComponentsToForm(static_cast<zorpGrid>(cell.val), form, recurse);
        }
}

void zorpGridFree(zorpGrid grid, int recurse)
{
    EXPECT_EQ(recurse, 1);
    if (grid->freed) {
        ADD_FAILURE() << "grid freed twice";
        return;
    }
    grid->freed = true;
    for (fake::Cell &cell : grid->cells)
        if (cell.type == zorpGridSubgrid && recurse)
            zorpGridFree(static_cast<zorpGrid>(cell.val), recurse);
}

zorpComponent zorpForm(zorpComponent vertBar, void *helpTag, int flags)
{
    EXPECT_EQ(vertBar, nullptr);
    EXPECT_EQ(helpTag, nullptr);
    EXPECT_EQ(flags, 0);
    return fake::make(Kind::form, 0, 0);
}

void zorpFormAddComponent(zorpComponent form, zorpComponent co)
{
    fake::live(form);
    fake::live(co);
    EXPECT_EQ(co->owner, nullptr) << "component added twice";
    co->owner = form;
    form->members.push_back(co);
}

void zorpFormAddComponents(zorpComponent form, ...)
{
    va_list ap;
    va_start(ap, form);
    while (zorpComponent co = va_arg(ap, zorpComponent))
        zorpFormAddComponent(form, co);
    va_end(ap);
}

zorpComponent zorpRunForm(zorpComponent form)
{
    fake::live(form);
    rec().ranForm = form;
    rec().runs++;
    return rec().script ? rec().script(form) : form;
}

void zorpFormDestroy(zorpComponent form)
{
    fake::destroy(form);
}

void zorpPopWindow(void)
{
    EXPECT_GT(rec().windowsOpen, 0) << "window popped that was never opened";
    rec().windowsOpen--;
}

} // extern "C"
