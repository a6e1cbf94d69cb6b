// Dialog windows against the recording fake: what each function builds,
// what it answers, and that it leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_zorp.h"
#include "zorp_windows.h"

using fake::Cell;
using fake::Kind;

namespace {

class WindowsTest : public ::testing::Test {
protected:
    fake::Recorder rec;

    void SetUp() override { fake::recorder = &rec; }

    void TearDown() override
    {
        // Each call opens one window and tears down all it built.
        EXPECT_EQ(rec.titles.size(), static_cast<size_t>(rec.runs));
        EXPECT_EQ(rec.windowsOpen, 0);
        for (const auto &c : rec.components)
            EXPECT_TRUE(c->destroyed) << "component of kind " << static_cast<int>(c->kind) << " kept";
        for (const auto &g : rec.grids)
            EXPECT_TRUE(g->freed) << "grid " << g->cols << "x" << g->rows << " kept";
        fake::recorder = nullptr;
    }

    zorpGrid_s *windowGrid()
    {
        EXPECT_EQ(rec.windowGrids.size(), 1u);
        return rec.windowGrids.empty() ? nullptr : rec.windowGrids[0];
    }
};

void expectCell(const Cell &cell, zorpGridElement type, const void *val, int padLeft, int padTop,
                int padRight, int padBottom, int anchor, int flags)
{
    EXPECT_EQ(cell.type, type);
    EXPECT_EQ(cell.val, val);
    EXPECT_EQ(cell.padLeft, padLeft);
    EXPECT_EQ(cell.padTop, padTop);
    EXPECT_EQ(cell.padRight, padRight);
    EXPECT_EQ(cell.padBottom, padBottom);
    EXPECT_EQ(cell.anchor, anchor);
    EXPECT_EQ(cell.flags, flags);
}

const char *messagev(const char *title, const char *button, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const char *answer = zorpWinMessagev(title, button, format, ap);
    va_end(ap);
    return answer;
}

// Ends the form with button n, or with the form itself (a hot key) for 0.
std::function<zorpComponent(zorpComponent)> press(int n)
{
    return [n](zorpComponent form) { return n ? fake::button(form, n) : form; };
}

// ---- the message window ----------------------------------------------------

struct SizeCase {
    size_t length;
    std::vector<int> reflowWidths;
    int width, height, flags;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.length << " bytes"; }

class MessageSize : public WindowsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(MessageSize, ReflowsNarrowThenWideAndCapsTheHeight)
{
    const SizeCase &c = GetParam();
    std::string text(c.length, 'x');
    zorpWinMessage("Note", "Ok", "%s", text.c_str());

    std::vector<int> widths;
    for (const fake::ReflowCall &call : rec.reflows) {
        widths.push_back(call.width);
        EXPECT_EQ(call.flexDown, 5);
        EXPECT_EQ(call.flexUp, 5);
        EXPECT_EQ(call.text, text);
    }
    EXPECT_EQ(widths, c.reflowWidths);

    zorpComponent_s *box = rec.only(Kind::textbox);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->left, -1);
    EXPECT_EQ(box->top, -1);
    EXPECT_EQ(box->width, c.width);
    EXPECT_EQ(box->height, c.height);
    EXPECT_EQ(box->flags, c.flags);
    EXPECT_EQ(box->text, text);
    EXPECT_EQ(rec.resizes, std::vector<int>{1});
}

// The fake reflows to lines of exactly the width asked for.
INSTANTIATE_TEST_SUITE_P(Heights, MessageSize,
                         ::testing::Values(SizeCase{1, {35}, 1, 1, 0x40},
                                           SizeCase{100, {35}, 35, 3, 0x40},
                                           SizeCase{210, {35}, 35, 6, 0x40},
                                           SizeCase{211, {35, 60}, 60, 4, 0x40},
                                           SizeCase{720, {35, 60}, 60, 12, 0x40},
                                           SizeCase{721, {35, 60}, 60, 12, 0x44},
                                           SizeCase{3000, {35, 60}, 60, 12, 0x44}));

struct GrowthCase {
    size_t length;
    size_t buffer;
};

void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.length << " bytes"; }

class MessageGrowth : public WindowsTest, public ::testing::WithParamInterface<GrowthCase> {};

// Every attempt must format from the start of the values again; one that
// reused the consumed list would print other numbers or crash.
TEST_P(MessageGrowth, FormatsAgainIntoALargerBuffer)
{
    const GrowthCase &c = GetParam();
    std::string middle(c.length - std::strlen("<12><-34>"), 'm');
    std::string expected = "<12>" + middle + "<-34>";
    ASSERT_EQ(expected.size(), c.length);

    messagev("Note", "Ok", "<%d>%s<%d>", 12, middle.c_str(), -34);

    ASSERT_FALSE(rec.reflows.empty());
    EXPECT_EQ(rec.reflows[0].text, expected);
    EXPECT_EQ(rec.reflows[0].allocated, c.buffer);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MessageGrowth,
                         ::testing::Values(GrowthCase{999, 1000}, GrowthCase{1000, 2000},
                                           GrowthCase{1999, 2000}, GrowthCase{2000, 3000},
                                           GrowthCase{2500, 3000}));

// A text the formatter refuses outright (-1) is shown empty instead of being
// retried with ever larger buffers.
TEST_F(WindowsTest, UnformattableMessageIsShownEmpty)
{
    rec.script = press(1);
    static const char ok[] = "Ok";
    EXPECT_EQ(messagev("Note", ok, "%ls", L"\xe9"), ok);
    ASSERT_EQ(rec.reflows.size(), 1u);
    EXPECT_EQ(rec.reflows[0].text, "");
}

// Builds a message window with 1, 2 or 3 buttons.
void openWindow(int buttons, const char *const *labels)
{
    switch (buttons) {
    case 1: zorpWinMessage("Title", labels[0], "text %d", 1); break;
    case 2: zorpWinChoice("Title", labels[0], labels[1], "text %d", 2); break;
    default: zorpWinTernary("Title", labels[0], labels[1], labels[2], "text %d", 3); break;
    }
}

class MessageLayout : public WindowsTest, public ::testing::WithParamInterface<int> {};

TEST_P(MessageLayout, StacksTheTextAboveTheButtonBar)
{
    const int n = GetParam();
    static const char *const labels[] = {"Yes", "No", "Maybe"};
    openWindow(n, labels);

    std::vector<zorpComponent_s *> buttons = rec.all(Kind::button);
    ASSERT_EQ(buttons.size(), static_cast<size_t>(n));
    for (int k = 0; k < n; k++)
        EXPECT_EQ(buttons[static_cast<size_t>(k)]->labelAddress, labels[k]);

    zorpComponent_s *box = rec.only(Kind::textbox);
    EXPECT_EQ(box->text, "text " + std::to_string(n));
    EXPECT_EQ(rec.titles, std::vector<std::string>{"Title"});

    zorpGrid_s *grid = windowGrid();
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->cols, 1);
    ASSERT_EQ(grid->rows, 2);
    expectCell(grid->at(0, 0), zorpGridComponent, box, 0, 0, 0, 0, 0, 0);
    auto *bar = static_cast<zorpGrid_s *>(grid->at(0, 1).val);
    expectCell(grid->at(0, 1), zorpGridSubgrid, bar, 0, 1, 0, 0, 0, 1);

    // The first button gets a right margin when a second one follows.
    ASSERT_EQ(bar->cols, n);
    expectCell(bar->at(0, 0), zorpGridComponent, buttons[0], 0, 0, n > 1 ? 1 : 0, 0, 0, 0);

    std::vector<zorpComponent_s *> members{box};
    members.insert(members.end(), buttons.begin(), buttons.end());
    ASSERT_NE(rec.ranForm, nullptr);
    EXPECT_EQ(rec.ranForm->members, members);
}

INSTANTIATE_TEST_SUITE_P(Buttons, MessageLayout, ::testing::Values(1, 2, 3));

struct AnswerCase {
    const char *name;
    int buttons;     // 1 messagev, 2 choice, 3 ternary
    bool sameLabel;  // both first labels are one address
    int pressed;     // 0 for a hot key
    int expected;    // for messagev: 1 = its label, 0 = NULL
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class Answers : public WindowsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ComparesLabelAddresses)
{
    const AnswerCase &c = GetParam();
    static const char yes[] = "Yes", no[] = "No", maybe[] = "Maybe";
    const char *second = c.sameLabel ? yes : no;
    rec.script = press(c.pressed);
    switch (c.buttons) {
    case 1: {
        const char *answer = messagev("T", yes, "m");
        EXPECT_EQ(answer, c.expected ? yes : nullptr);
        break;
    }
    case 2:
        EXPECT_EQ(zorpWinChoice("T", yes, second, "m"), c.expected);
        break;
    default:
        EXPECT_EQ(zorpWinTernary("T", yes, second, maybe, "m"), c.expected);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, Answers,
    ::testing::Values(AnswerCase{"MessageButton", 1, false, 1, 1},
                      AnswerCase{"MessageHotKey", 1, false, 0, 0},
                      AnswerCase{"ChoiceFirst", 2, false, 1, 1},
                      AnswerCase{"ChoiceSecond", 2, false, 2, 2},
                      AnswerCase{"ChoiceHotKey", 2, false, 0, 0},
                      AnswerCase{"ChoiceSameLabelFirst", 2, true, 1, 1},
                      AnswerCase{"ChoiceSameLabelSecond", 2, true, 2, 1},
                      AnswerCase{"TernaryFirst", 3, false, 1, 1},
                      AnswerCase{"TernarySecond", 3, false, 2, 2},
                      AnswerCase{"TernaryThird", 3, false, 3, 3},
                      AnswerCase{"TernaryHotKey", 3, false, 0, 0},
                      AnswerCase{"TernarySameLabelSecond", 3, true, 2, 1}),
    [](const ::testing::TestParamInfo<AnswerCase> &info) { return std::string(info.param.name); });

// ---- the menu ----------------------------------------------------------------

std::vector<std::string> itemTexts(int n)
{
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++)
        texts.push_back("item " + std::to_string(i));
    return texts;
}

std::vector<const char *> itemArray(const std::vector<std::string> &texts)
{
    std::vector<const char *> items;
    for (const std::string &t : texts)
        items.push_back(t.c_str());
    items.push_back(nullptr);
    return items;
}

struct ListCase {
    int items, maxHeight;
    int height, flags;
};

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.items << " items, at most " << c.maxHeight; }

class MenuList : public WindowsTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(MenuList, ScrollsOnlyWhenTheItemsDoNotFit)
{
    const ListCase &c = GetParam();
    std::vector<std::string> texts = itemTexts(c.items);
    std::vector<const char *> items = itemArray(texts);
    int current = c.items - 1;
    zorpWinMenu("Pick", "Choose one", 40, 3, 4, c.maxHeight, items.data(), &current, "Ok", nullptr);

    zorpComponent_s *list = rec.only(Kind::listbox);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->height, c.height);
    EXPECT_EQ(list->flags, c.flags);
    ASSERT_EQ(list->items.size(), static_cast<size_t>(c.items));
    for (int i = 0; i < c.items; i++) {
        EXPECT_EQ(list->items[static_cast<size_t>(i)].first, texts[static_cast<size_t>(i)]);
        EXPECT_EQ(list->items[static_cast<size_t>(i)].second, i);
    }
    EXPECT_EQ(list->current, c.items - 1);
    EXPECT_EQ(current, c.items - 1);
}

INSTANTIATE_TEST_SUITE_P(Heights, MenuList,
                         ::testing::Values(ListCase{3, 10, 3, 1}, ListCase{10, 10, 10, 1},
                                           ListCase{11, 10, 10, 5}, ListCase{12, 10, 10, 5}));

TEST_F(WindowsTest, MenuLaysOutTextListAndButtonRow)
{
    std::vector<std::string> texts = itemTexts(4);
    std::vector<const char *> items = itemArray(texts);
    int current = 0;
    zorpWinMenu("Pick", "Choose one", 40, 3, 4, 10, items.data(), &current, "Ok", "Back", "Help",
                nullptr);

    zorpComponent_s *box = rec.only(Kind::textbox);
    zorpComponent_s *list = rec.only(Kind::listbox);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->reflowed);
    EXPECT_EQ(box->text, "Choose one");
    EXPECT_EQ(box->width, 40);
    EXPECT_EQ(box->flexDown, 3);
    EXPECT_EQ(box->flexUp, 4);
    EXPECT_EQ(box->flags, 0);

    std::vector<zorpComponent_s *> buttons = rec.all(Kind::button);
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->text, "Ok");
    EXPECT_EQ(buttons[2]->text, "Help");

    zorpGrid_s *grid = windowGrid();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->at(0, 0).val, box);
    EXPECT_EQ(grid->at(0, 1).val, list);
    auto *row = static_cast<zorpGrid_s *>(grid->at(0, 2).val);
    ASSERT_EQ(row->cols, 3);
    ASSERT_EQ(row->rows, 1);
    for (int k = 0; k < 3; k++)
        expectCell(row->at(k, 0), zorpGridComponent, buttons[static_cast<size_t>(k)], k ? 1 : 0, 0, 0,
                   0, 0, 0);

    std::vector<zorpComponent_s *> members{box, list};
    members.insert(members.end(), buttons.begin(), buttons.end());
    EXPECT_EQ(rec.ranForm->members, members);
}

struct MenuAnswerCase {
    int pressed; // 0: ended by Enter on the list box
    int expected;
};

void PrintTo(const MenuAnswerCase &c, std::ostream *os) { *os << "ended by " << c.pressed; }

class MenuAnswer : public WindowsTest, public ::testing::WithParamInterface<MenuAnswerCase> {};

TEST_P(MenuAnswer, NumbersTheButtonAndReportsTheCurrentItem)
{
    std::vector<std::string> texts = itemTexts(12);
    std::vector<const char *> items = itemArray(texts);
    int current = 2;
    int pressed = GetParam().pressed;
    rec.script = [pressed](zorpComponent form) {
        zorpComponent_s *list = fake::recorder->only(Kind::listbox);
        list->current = 7; // the user moved down the list
        return pressed ? fake::button(form, pressed) : list;
    };
    EXPECT_EQ(zorpWinMenu("Pick", "Choose", 30, 5, 5, 10, items.data(), &current, "Ok", "Back",
                          nullptr),
              GetParam().expected);
    EXPECT_EQ(current, 7);
}

INSTANTIATE_TEST_SUITE_P(Endings, MenuAnswer,
                         ::testing::Values(MenuAnswerCase{1, 1}, MenuAnswerCase{2, 2},
                                           MenuAnswerCase{0, 0}));

TEST_F(WindowsTest, MenuWithoutButtonsAnswersZero)
{
    std::vector<std::string> texts = itemTexts(3);
    std::vector<const char *> items = itemArray(texts);
    int current = 1;
    EXPECT_EQ(zorpWinMenu("Pick", "Choose", 30, 5, 5, 10, items.data(), &current, nullptr), 0);
    EXPECT_TRUE(rec.all(Kind::button).empty());
    auto *row = static_cast<zorpGrid_s *>(windowGrid()->at(0, 2).val);
    EXPECT_EQ(row->cols, 0);
    EXPECT_EQ(current, 1);
}

// The button row holds at most 55 buttons; further labels are ignored
// instead of overrunning it.
TEST_F(WindowsTest, MenuIgnoresLabelsBeyondTheButtonLimit)
{
    std::vector<std::string> names;
    for (int k = 0; k < 60; k++)
        names.push_back("b" + std::to_string(k + 1));
    std::vector<const char *> l;
    for (const std::string &s : names)
        l.push_back(s.c_str());
    std::vector<std::string> texts = itemTexts(2);
    std::vector<const char *> items = itemArray(texts);
    int current = 0;
    rec.script = press(55);

#define L10(o) l[o], l[o + 1], l[o + 2], l[o + 3], l[o + 4], l[o + 5], l[o + 6], l[o + 7], l[o + 8], l[o + 9]
    int answer = zorpWinMenu("Pick", "Choose", 30, 5, 5, 10, items.data(), &current, L10(0), L10(10),
                             L10(20), L10(30), L10(40), L10(50), nullptr);
#undef L10

    EXPECT_EQ(answer, 55);
    std::vector<zorpComponent_s *> buttons = rec.all(Kind::button);
    ASSERT_EQ(buttons.size(), 55u);
    EXPECT_EQ(buttons[54]->text, "b55");
}

// ---- the entry form --------------------------------------------------------

TEST_F(WindowsTest, EntriesLayOutLabelsEntriesAndButtons)
{
    char *name = const_cast<char *>("alice");
    char *host = nullptr;
    zorpWinEntry items[] = {{"Name:", &name, 0}, {"Host name:", &host, 0x04}, {"Note:", nullptr, 0x08},
                            {nullptr, nullptr, 0}};
    zorpWinEntries("Login", "Who are you?", 40, 5, 5, 20, items, "Ok", "Cancel", nullptr);

    zorpComponent_s *box = rec.only(Kind::textbox);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->reflowed);
    EXPECT_EQ(box->text, "Who are you?");
    EXPECT_EQ(box->width, 40);

    std::vector<zorpComponent_s *> labels = rec.all(Kind::label);
    std::vector<zorpComponent_s *> entries = rec.all(Kind::entry);
    std::vector<zorpComponent_s *> buttons = rec.all(Kind::button);
    ASSERT_EQ(labels.size(), 3u);
    ASSERT_EQ(entries.size(), 3u);
    ASSERT_EQ(buttons.size(), 2u);

    zorpGrid_s *grid = windowGrid();
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->cols, 1);
    ASSERT_EQ(grid->rows, 3);
    expectCell(grid->at(0, 0), zorpGridComponent, box, 0, 0, 0, 0, zorpAnchorLeft, 0);
    auto *fields = static_cast<zorpGrid_s *>(grid->at(0, 1).val);
    auto *row = static_cast<zorpGrid_s *>(grid->at(0, 2).val);
    expectCell(grid->at(0, 1), zorpGridSubgrid, fields, 0, 1, 0, 0, 0, 0);
    expectCell(grid->at(0, 2), zorpGridSubgrid, row, 0, 1, 0, 0, 0, zorpGridFlagGrowX);

    ASSERT_EQ(fields->cols, 2);
    ASSERT_EQ(fields->rows, 3);
    struct Expect {
        const char *label;
        bool initialNull;
        const char *initial;
        char **result;
        int flags;
    } expect[] = {{"Name:", false, "alice", &name, 0},
                  {"Host name:", true, "", &host, 0x04},
                  {"Note:", true, "", nullptr, 0x08}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Expect &e = expect[i];
        zorpComponent_s *label = labels[static_cast<size_t>(i)];
        zorpComponent_s *entry = entries[static_cast<size_t>(i)];
        EXPECT_EQ(label->text, e.label);
        expectCell(fields->at(0, i), zorpGridComponent, label, 0, 0, 0, 0, zorpAnchorLeft, 0);
        expectCell(fields->at(1, i), zorpGridComponent, entry, 1, 0, 0, 0, 0, 0);
        EXPECT_EQ(entry->width, 20);
        EXPECT_EQ(entry->initialNull, e.initialNull);
        EXPECT_EQ(entry->initial, e.initial);
        EXPECT_EQ(entry->result, e.result);
        EXPECT_EQ(entry->flags, e.flags);
    }
    ASSERT_EQ(row->cols, 2);
    expectCell(row->at(1, 0), zorpGridComponent, buttons[1], 1, 0, 0, 0, 0, 0);

    std::vector<zorpComponent_s *> members{box};
    for (int i = 0; i < 3; i++) {
        members.push_back(labels[static_cast<size_t>(i)]);
        members.push_back(entries[static_cast<size_t>(i)]);
    }
    members.insert(members.end(), buttons.begin(), buttons.end());
    EXPECT_EQ(rec.ranForm->members, members);

    EXPECT_STREQ(name, "alice");
    EXPECT_STREQ(host, "");
    std::free(name);
    std::free(host);
}

struct EntriesCase {
    const char *name;
    int pressed; // 0 for a hot key
    int expected;
};

void PrintTo(const EntriesCase &c, std::ostream *os) { *os << c.name; }

class EntriesEnd : public WindowsTest, public ::testing::WithParamInterface<EntriesCase> {};

// The copies are made from the entries' latest texts before the form (and
// with it the entries' own texts) is destroyed, whatever ended the form.
TEST_P(EntriesEnd, CopiesEveryEntryText)
{
    const EntriesCase &c = GetParam();
    const char *const initialUser = "root";
    char *user = const_cast<char *>(initialUser);
    char *dir = const_cast<char *>("/tmp");
    char *empty = nullptr;
    zorpWinEntry items[] = {{"User:", &user, 0}, {"Dir:", &dir, 0}, {"Other:", &empty, 0},
                            {nullptr, nullptr, 0}};
    rec.script = [&c](zorpComponent form) {
        std::vector<zorpComponent_s *> entries = fake::recorder->all(Kind::entry);
        fake::typeInto(entries[0], "operator");
        return c.pressed ? fake::button(form, c.pressed) : form;
    };

    EXPECT_EQ(zorpWinEntries("Login", "Who?", 30, 5, 5, 12, items, "Ok", "Cancel", nullptr),
              c.expected);

    ASSERT_NE(user, nullptr);
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(user, "operator");
    EXPECT_STREQ(dir, "/tmp");
    EXPECT_STREQ(empty, "");
    // Each is the caller's own block now: freeing an entry's text here would
    // be a double free, since the form freed those.
    std::free(user);
    std::free(dir);
    std::free(empty);
}

INSTANTIATE_TEST_SUITE_P(Endings, EntriesEnd,
                         ::testing::Values(EntriesCase{"FirstButton", 1, 1},
                                           EntriesCase{"SecondButton", 2, 2},
                                           EntriesCase{"HotKey", 0, 0}),
                         [](const ::testing::TestParamInfo<EntriesCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
