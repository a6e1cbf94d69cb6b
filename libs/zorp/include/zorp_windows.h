/*
 * zorp_windows.h - ready-made modal dialog windows of the zorp library.
 *
 * Each function opens one centred window, runs a form in it until the user
 * ends it, closes the window again and reports which button ended it.
 *
 * Button labels are compared by address: a numbered answer tells which of
 * the label pointers passed in belongs to the button that ended the form,
 * so passing one pointer twice always answers the first of them.  A form
 * ended without a button (the library's hot key F12) answers 0 (or NULL).
 *
 * Not thread-safe; every call blocks until the user ends the dialog.
 */
#ifndef ZORP_WINDOWS_H
#define ZORP_WINDOWS_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most buttons zorpWinMenu and zorpWinEntries show; labels beyond it
 * are ignored. */
#define ZORP_WIN_MAX_BUTTONS 55

/*
 * One line of zorpWinEntries; an array of them ends with a NULL label.
 * value: NULL, or a pointer to the initial text (which may be NULL); on
 * return *value is a newly allocated copy of the entry's text that the
 * caller frees (NULL only when memory ran out).
 * flags: handed to the entry unchanged.
 */
struct zorpWinEntry {
    const char *label;
    char **value;
    int32_t flags;
};

/* A message with one button; the screen is redrawn afterwards. */
void zorpWinMessage(const char *title, const char *buttonText, const char *text, ...)
    __attribute__((format(printf, 3, 4)));

/* Like zorpWinMessage with a prepared argument list (args is not consumed);
 * returns buttonText when its button ended the form, else NULL. */
const char *zorpWinMessagev(const char *title, const char *buttonText, const char *text,
                            va_list args) __attribute__((format(printf, 3, 0)));

/* Answers 1 or 2 for the button pressed, 0 otherwise. */
int zorpWinChoice(const char *title, const char *button1, const char *button2,
                  const char *text, ...) __attribute__((format(printf, 4, 5)));

/* Answers 1, 2 or 3 for the button pressed, 0 otherwise. */
int zorpWinTernary(const char *title, const char *button1, const char *button2,
                   const char *button3, const char *text, ...)
    __attribute__((format(printf, 5, 6)));

/*
 * A text above a list box of the items (ended by NULL) and a row of buttons:
 * button1 and further labels ended by NULL.  *listItem selects the item
 * shown current on entry and receives the current item on return.  Answers
 * the number (1 to n) of the button that ended the form, 0 otherwise.
 */
int zorpWinMenu(const char *title, const char *text, int suggestedWidth, int flexDown,
                int flexUp, int maxListHeight, const char *const *items, int *listItem,
                const char *button1, ...);

/*
 * A text above one labelled entry of width dataWidth per item and a row of
 * buttons (button1 and further labels ended by NULL).  Whatever ended the
 * form, every item's value receives a copy of its entry's text.  Answers the
 * number (1 to n) of the button that ended the form, 0 otherwise.
 */
int zorpWinEntries(const char *title, const char *text, int suggestedWidth, int flexDown,
                   int flexUp, int dataWidth, struct zorpWinEntry *items,
                   const char *button1, ...);

#ifdef __cplusplus
}
#endif

#endif
