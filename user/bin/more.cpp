// Shows the files named (or standard input) a screen at a time on the
// terminal: after each screen "--More--" waits for a key from the terminal
// (space: the next screen, Enter: one more line, q: stop). When standard
// output is not a terminal the text is copied through unchanged.
#include "lines.h"
#include <uapi/signal.h>
#include <uapi/termios.h>
#include "options.h"

namespace {

constexpr int O_RDWR = 2;

int keys = -1;          // the terminal the keys are read from
termios saved_mode;     // its mode before ours
int rows = 24, cols = 80;
int used;               // rows shown since the last prompt

void restore_terminal()
{
    if (keys >= 0)
        ioctl(keys, TCSETS, (unsigned long)&saved_mode);
}

// The terminal as it was, then the end the signal would have made.
void on_signal(int sig)
{
    restore_terminal();
    write(1, "\n", 1);
    end_by_signal(sig);
}

// Waits for a key; returns how many more rows to show (0: stop).
int prompt()
{
    write(1, "--More--", 8);
    char c = 'q';
    while (read(keys, &c, 1) < 0 && errno == EINTR)
        ;
    write(1, "\r        \r", 10);
    if (c == 'q' || c == 'Q')
        return 0;
    if (c == '\n' || c == '\r' || c == 'j')
        return 1;
    return rows - 1;
}

// Shows one input; false when the reader asked to stop.
bool page(const char* name, int* status)
{
    int fd = open_input(name);
    if (fd < 0) {
        *status = 1;
        return true;
    }
    line_reader r;
    line_reader_init(&r, fd);
    long len;
    bool go_on = true;
    int room = rows - 1 - used;
    while (char* line = next_line(&r, &len)) {
        int need = len ? int((len + cols - 1) / cols) : 1;
        if (keys >= 0 && room <= 0) {
            room = prompt();
            used = 0;
            if (!room) {
                go_on = false;
                break;
            }
        }
        line[len] = '\n';
        if (write_all(1, line, size_t(len) + 1) < 0) {
            *status = 1;
            go_on = false;
            break;
        }
        room -= need;
        used += need;
    }
    if (len < 0)
        *status = report_error(name);
    line_reader_free(&r);
    close_input(fd);
    return go_on;
}

}  // namespace

int main(int argc, char** argv, char**)
{
    argc = without_options(argc, argv, "more [FILE...]");
    if (argc < 0)
        return 2;
    termios t;
    if (ioctl(1, TCGETS, (unsigned long)&t) == 0) {
        // Keys come from the terminal, whatever standard input is.
        keys = open("/dev/tty", O_RDWR);
        if (keys >= 0 && ioctl(keys, TCGETS, (unsigned long)&saved_mode) == 0) {
            winsize ws;
            if (ioctl(1, TIOCGWINSZ, (unsigned long)&ws) == 0 && ws.ws_row > 1 && ws.ws_col > 0) {
                rows = ws.ws_row;
                cols = ws.ws_col;
            }
            set_signal(SIGINT, (unsigned long)on_signal);
            set_signal(SIGQUIT, (unsigned long)on_signal);
            set_signal(SIGTERM, (unsigned long)on_signal);
            t = saved_mode;
            t.c_lflag &= ~(ICANON | ECHO);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            ioctl(keys, TCSETS, (unsigned long)&t);
        } else if (keys >= 0) {
            close(keys);
            keys = -1;
        }
    }
    int status = 0;
    if (argc == 1)
        page("-", &status);
    for (int i = 1; i < argc; i++)
        if (!page(argv[i], &status))
            break;
    restore_terminal();
    return status;
}
