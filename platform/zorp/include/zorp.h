/*
 * zorp.h - the text-mode windowing library: forms, grids, components,
 * text reflow and the window stack, drawn with ncurses.
 *
 * Components (text boxes, buttons, labels, entries, list boxes and forms)
 * are created free-standing, placed on a window by a grid and then added to
 * a form.  A form owns the components added to it: zorpFormDestroy frees
 * them all.  Grids never own components; zorpGridFree frees only the grids.
 *
 * Positions -1, -1 mean "placed later by a grid".
 *
 * Keys while a form runs: Tab / Shift-Tab move the focus in the order the
 * components were added; the arrow keys move it too where the focused
 * component has no use for them; Enter or Space presses a button; F12 ends
 * the form without any component (zorpRunForm then returns the form); ^L
 * draws the screen again.
 *
 * Windows are centred on the terminal and centred again when its size
 * changes; what the program drew beneath them is kept.  While a window does
 * not fit, one line saying so replaces the screen and keys other than F12
 * are not acted on, until the terminal is large enough again.
 *
 * Not thread-safe: one thread drives the screen.
 */
#ifndef ZORP_H
#define ZORP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorpComponent_s *zorpComponent;
typedef struct zorpGrid_s *zorpGrid;

/* Component flags. */
enum {
    zorpFlagReturnExit = 0x01, /* Enter ends the form with this component */
    zorpFlagHidden = 0x02,     /* entry: text is not shown */
    zorpFlagScroll = 0x04,     /* text/list box scrolls; entry grows past its width */
    zorpFlagDisabled = 0x08,   /* entry: takes no focus and no input */
    zorpFlagWrap = 0x40,       /* text box wraps its text to its width */
};

/* What a grid cell holds. */
enum zorpGridElement {
    zorpGridEmpty = 0,
    zorpGridComponent = 1,
    zorpGridSubgrid = 2,
};

/* Cell anchors; none of them set means centred. */
enum {
    zorpAnchorLeft = 0x01,
    zorpAnchorRight = 0x02,
    zorpAnchorTop = 0x04,
    zorpAnchorBottom = 0x08,
};

/* Cell flags. */
enum {
    zorpGridFlagGrowX = 0x01, /* the cell's content takes the column's whole width */
};

/* Screen.  zorpInit returns 0 on success, -1 when no terminal could be set up. */
int zorpInit(void);
void zorpFinished(void);
/* Redraws the whole screen; redraw != 0 also forgets what the terminal shows. */
void zorpResizeScreen(int redraw);

/*
 * Reflows text to about width columns, trying widths from width - flexDown
 * to width + flexUp and keeping the narrowest one that needs the fewest
 * lines.  Returns a newly allocated text (lines separated by '\n') that the
 * caller frees, or NULL when memory runs out; the width of its longest line
 * and its number of lines go to *actualWidth and *actualHeight (either may
 * be NULL).
 */
char *zorpReflowText(const char *text, int width, int flexDown, int flexUp,
                     int *actualWidth, int *actualHeight);

/* Text boxes.  flags: zorpFlagWrap, zorpFlagScroll. */
zorpComponent zorpTextbox(int left, int top, int width, int height, int flags);
/* The text box keeps its own copy of text. */
void zorpTextboxSetText(zorpComponent co, const char *text);
/* A text box exactly as large as text reflowed by zorpReflowText. */
zorpComponent zorpTextboxReflowed(int left, int top, const char *text, int width,
                                  int flexDown, int flexUp, int flags);

zorpComponent zorpButton(int left, int top, const char *text);
zorpComponent zorpLabel(int left, int top, const char *text);

/*
 * Pairs of button label and component out-pointer, ended by a NULL label.
 * Returns an n x 1 grid with button k in cell (k, 0), every button but the
 * first with a left margin of 1.
 */
zorpGrid zorpButtonBar(const char *label, zorpComponent *button, ...);

/*
 * An entry of width columns.  When resultPtr is not NULL the entry writes
 * the address of its current text through it, now and after every change;
 * that text stays valid until the form holding the entry is destroyed.
 * With zorpFlagScroll typing goes on past the width and the text scrolls;
 * without it a key that would make the text longer than the width is
 * refused with a beep.  An initial text longer than the width is kept whole.
 * flags: zorpFlagReturnExit, zorpFlagHidden, zorpFlagScroll, zorpFlagDisabled.
 */
zorpComponent zorpEntry(int left, int top, const char *initialValue, int width,
                        char **resultPtr, int flags);

/* List boxes.  flags: zorpFlagReturnExit, zorpFlagScroll. */
zorpComponent zorpListbox(int left, int top, int height, int flags);
/* Returns 0, or -1 when memory runs out. */
int zorpListboxAppendEntry(zorpComponent co, const char *text, const void *data);
/* An index out of range selects the nearest entry. */
void zorpListboxSetCurrent(zorpComponent co, int num);
/* The data value of the current entry, or NULL for an empty list. */
void *zorpListboxGetCurrent(zorpComponent co);

/* Grids. */
zorpGrid zorpCreateGrid(int cols, int rows);
/* Setting a cell again replaces what it held. */
void zorpGridSetField(zorpGrid grid, int col, int row, enum zorpGridElement type,
                      void *val, int padLeft, int padTop, int padRight,
                      int padBottom, int anchor, int flags);
/* A 1 x 3 grid: text, middle below it, the button grid at the bottom. */
zorpGrid zorpGridSimpleWindow(zorpComponent text, zorpComponent middle,
                              zorpGrid buttons);
/* Opens a centred window just large enough for the grid and places it there. */
void zorpGridWrappedWindow(zorpGrid grid, const char *title);
void zorpGridAddComponentsToForm(zorpGrid grid, zorpComponent form, int recurse);
void zorpGridFree(zorpGrid grid, int recurse);

/* Forms.  vertBar, helpTag and flags are accepted for compatibility and unused. */
zorpComponent zorpForm(zorpComponent vertBar, void *helpTag, int flags);
/* Components ended by NULL, added in order. */
void zorpFormAddComponents(zorpComponent form, ...);
void zorpFormAddComponent(zorpComponent form, zorpComponent co);
/* Runs the form on the top window; returns the component that ended it, or
 * the form itself when it was ended otherwise (F12). */
zorpComponent zorpRunForm(zorpComponent form);
/* Destroys the form and every component added to it. */
void zorpFormDestroy(zorpComponent form);

/* Closes the top window and shows again what lay beneath it. */
void zorpPopWindow(void);

#ifdef __cplusplus
}
#endif

#endif
