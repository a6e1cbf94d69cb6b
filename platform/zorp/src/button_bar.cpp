// The row of buttons under a dialog, made of the library's own parts (a
// grid of buttons), so that the stand-in and the tests' recording fake
// build it alike.
#include "zorp.h"

#include <cstdarg>
#include <cstddef>
#include <utility>
#include <vector>

extern "C" zorpGrid zorpButtonBar(const char *label, zorpComponent *button, ...)
{
    std::vector<std::pair<const char *, zorpComponent *>> pairs;
    va_list ap;
    va_start(ap, button);
    while (label) {
        pairs.emplace_back(label, button);
        label = va_arg(ap, const char *);
        if (label)
            button = va_arg(ap, zorpComponent *);
    }
    va_end(ap);

    zorpGrid g = zorpCreateGrid(static_cast<int>(pairs.size()), 1);
    for (size_t k = 0; k < pairs.size(); k++) {
        zorpComponent b = zorpButton(-1, -1, pairs[k].first);
        if (pairs[k].second)
            *pairs[k].second = b;
        zorpGridSetField(g, static_cast<int>(k), 0, zorpGridComponent, b, k ? 1 : 0, 0, 0, 0, 0, 0);
    }
    return g;
}
