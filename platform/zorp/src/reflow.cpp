// Word wrapping and text reflow.
#include "reflow.h"

#include <cstdlib>
#include <cstring>

#include "zorp.h"

namespace zorp {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void wrapParagraph(const std::string &para, size_t width, std::vector<std::string> &out)
{
    std::string line;
    size_t i = 0;
    bool any = false;
    while (i < para.size()) {
        while (i < para.size() && isBlank(para[i]))
            i++;
        size_t start = i;
        while (i < para.size() && !isBlank(para[i]))
            i++;
        std::string word = para.substr(start, i - start);
        if (word.empty())
            break;
        if (!line.empty() && line.size() + 1 + word.size() <= width) {
            line += ' ';
            line += word;
            continue;
        }
        if (!line.empty()) {
            out.push_back(line);
            any = true;
            line.clear();
        }
        // A word wider than the line is cut into full-width pieces.
        while (word.size() > width) {
            out.push_back(word.substr(0, width));
            any = true;
            word.erase(0, width);
        }
        line = word;
    }
    if (!line.empty() || !any)
        out.push_back(line);
}

} // namespace

std::vector<std::string> wrapText(const std::string &text, int width)
{
    size_t w = width < 1 ? 1 : static_cast<size_t>(width);
    std::string body = text;
    while (!body.empty() && body.back() == '\n')
        body.pop_back();
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t nl = body.find('\n', pos);
        wrapParagraph(body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos), w, out);
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

int widestLine(const std::vector<std::string> &lines)
{
    size_t w = 0;
    for (const std::string &l : lines)
        if (l.size() > w)
            w = l.size();
    return static_cast<int>(w);
}

} // namespace zorp

extern "C" char *zorpReflowText(const char *text, int width, int flexDown, int flexUp,
                                int *actualWidth, int *actualHeight)
{
    std::string src = text ? text : "";
    int lo = width - (flexDown > 0 ? flexDown : 0);
    int hi = width + (flexUp > 0 ? flexUp : 0);
    if (lo < 1)
        lo = 1;
    if (hi < lo)
        hi = lo;

    // Fewest lines wins; among equals the narrowest width, so that short
    // texts do not stretch to the widest width allowed.
    std::vector<std::string> best;
    bool have = false;
    for (int w = lo; w <= hi; w++) {
        std::vector<std::string> lines = zorp::wrapText(src, w);
        if (!have || lines.size() < best.size()) {
            best = lines;
            have = true;
        }
    }

    std::string joined;
    for (size_t i = 0; i < best.size(); i++) {
        if (i)
            joined += '\n';
        joined += best[i];
    }
    char *out = static_cast<char *>(std::malloc(joined.size() + 1));
    if (!out)
        return nullptr;
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    if (actualWidth)
        *actualWidth = zorp::widestLine(best);
    if (actualHeight)
        *actualHeight = static_cast<int>(best.size());
    return out;
}
