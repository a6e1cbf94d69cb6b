// Small X11 helper for the end-to-end test: finds windows, reads their
// pixels and restart command, compares pictures, and plays a bare system
// tray that records dock requests.
#include <QGuiApplication>
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
Display *display;

using Clock = std::chrono::steady_clock;

// Windows come and go while the probe walks the tree (a popup menu closing as
// the dialog opens): a query on a window that is already gone is not an
// error of the probe, the walk just skips it.
int ignoreVanishedWindows(Display *, XErrorEvent *e)
{
    if (e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch)
        return 0;
    char text[128];
    XGetErrorText(display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "X error: %s (request %d)\n", text, e->request_code);
    std::exit(1);
}

bool viewable(Window w)
{
    XWindowAttributes a;
    return XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
}

// A size given as negative numbers is a least size: -300 -90 means at least
// 300 x 90.
bool sizeMatches(const XWindowAttributes &a, int width, int height)
{
    if (width == 0)
        return true;
    if (width < 0)
        return a.width >= -width && a.height >= -height;
    return a.width == width && a.height == height;
}

Window findWindow(Window root, const char *name, int width, int height)
{
    Window parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char *title = nullptr;
        if (XFetchName(display, children[i], &title) && title) {
            XWindowAttributes a;
            if (std::strcmp(title, name) == 0 && XGetWindowAttributes(display, children[i], &a)
                && a.map_state == IsViewable && sizeMatches(a, width, height))
                found = children[i];
            XFree(title);
        }
        if (!found)
            found = findWindow(children[i], name, width, height);
    }
    if (children)
        XFree(children);
    return found;
}

int waitWindow(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
    const int width = argc > 5 ? std::atoi(argv[4]) : 0;
    const int height = argc > 5 ? std::atoi(argv[5]) : 0;
    while (Clock::now() < deadline) {
        if (Window w = findWindow(DefaultRootWindow(display), argv[2], width, height)) {
            std::printf("0x%lx\n", w);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "no window named %s\n", argv[2]);
    return 1;
}

int grab(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const Window w = std::strtoul(argv[2], nullptr, 0);
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a) || !viewable(w))
        return 1;
    XImage *x = XGetImage(display, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!x)
        return 1;
    QImage image(a.width, a.height, QImage::Format_RGB32);
    for (int y = 0; y < a.height; ++y)
        for (int xx = 0; xx < a.width; ++xx) {
            const unsigned long p = XGetPixel(x, xx, y);
            image.setPixel(xx, y, qRgb((p & x->red_mask) >> 16, (p & x->green_mask) >> 8, p & x->blue_mask));
        }
    XDestroyImage(x);
    return image.save(QString::fromLocal8Bit(argv[3])) ? 0 : 1;
}

int compare(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const QImage actual = QImage(QString::fromLocal8Bit(argv[2])).convertToFormat(QImage::Format_RGB32);
    const QImage expected = QImage(QString::fromLocal8Bit(argv[3])).convertToFormat(QImage::Format_RGB32);
    const int tolerance = std::atoi(argv[4]);
    if (actual.isNull() || expected.isNull() || actual.size() != expected.size()) {
        std::fprintf(stderr, "sizes differ: %dx%d against %dx%d\n", actual.width(), actual.height(),
                     expected.width(), expected.height());
        return 1;
    }
    int bad = 0;
    for (int y = 0; y < actual.height(); ++y)
        for (int x = 0; x < actual.width(); ++x) {
            const QRgb p = actual.pixel(x, y), q = expected.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > tolerance || std::abs(qGreen(p) - qGreen(q)) > tolerance
                || std::abs(qBlue(p) - qBlue(q)) > tolerance) {
                if (bad++ < 5)
                    std::fprintf(stderr, "pixel %d,%d is %06x, expected %06x\n", x, y, p & 0xffffff, q & 0xffffff);
            }
        }
    return bad ? 1 : 0;
}

int convert(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    return QImage(QString::fromLocal8Bit(argv[2])).save(QString::fromLocal8Bit(argv[3])) ? 0 : 1;
}

int wmCommand(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    char **args = nullptr;
    int count = 0;
    if (!XGetCommand(display, std::strtoul(argv[2], nullptr, 0), &args, &count))
        return 1;
    for (int i = 0; i < count; ++i)
        std::printf("%s%s", i ? " " : "", args[i]);
    std::printf("\n");
    XFreeStringList(args);
    return 0;
}

// Counts the top-level windows whose class (resource name) is the given
// one, mapped or not: "ALL VIEWABLE". The toolkit's own helper windows
// carry no class.
int countClass(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 1;
    int all = 0, shown = 0;
    for (unsigned i = 0; i < count; ++i) {
        XClassHint hint{};
        if (!XGetClassHint(display, children[i], &hint))
            continue;
        if (hint.res_name && std::strcmp(hint.res_name, argv[2]) == 0) {
            ++all;
            shown += viewable(children[i]);
        }
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children)
        XFree(children);
    std::printf("%d %d\n", all, shown);
    return 0;
}

// Owns the tray selection, tells clients a tray is there, and records each
// dock request with the requesting window's class.
int tray(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    FILE *log = std::fopen(argv[2], "a");
    if (!log)
        return 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::atoi(argv[3]));
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const std::string selectionName = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display, selectionName.c_str(), False);
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(display, "MANAGER", False);
    const Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, selection, owner, CurrentTime);
    if (XGetSelectionOwner(display, selection) != owner)
        return 1;
    XClientMessageEvent announce{};
    announce.type = ClientMessage;
    announce.window = root;
    announce.message_type = manager;
    announce.format = 32;
    announce.data.l[0] = CurrentTime;
    announce.data.l[1] = long(selection);
    announce.data.l[2] = long(owner);
    XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent *>(&announce));
    XFlush(display);
    std::fprintf(log, "ready\n");
    std::fflush(log);

    while (Clock::now() < deadline) {
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) {
                const Window icon = Window(e.xclient.data.l[2]);
                XClassHint hint{};
                std::string cls = "?";
                if (XGetClassHint(display, icon, &hint)) {
                    cls = hint.res_name ? hint.res_name : "?";
                    XFree(hint.res_name);
                    XFree(hint.res_class);
                }
                std::fprintf(log, "dock 0x%lx %s\n", icon, cls.c_str());
                std::fflush(log);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s wait-window|grab|compare|convert|wmcommand|count-class|tray ...\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "compare" || command == "convert") {
        // Picture work only: no display needed.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        int qargc = 1;
        QGuiApplication app(qargc, argv);
        return command == "compare" ? compare(argc, argv) : convert(argc, argv);
    }
    display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignoreVanishedWindows);
    int result = 2;
    if (command == "wait-window")
        result = waitWindow(argc, argv);
    else if (command == "wmcommand")
        result = wmCommand(argc, argv);
    else if (command == "count-class")
        result = countClass(argc, argv);
    else if (command == "tray")
        result = tray(argc, argv);
    else if (command == "grab") {
        int qargc = 1;
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(qargc, argv);
        result = grab(argc, argv);
    }
    XCloseDisplay(display);
    return result;
}
