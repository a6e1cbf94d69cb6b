// Switching the standard VGA of the emulator to a linear-frame-buffer mode
// before the kernel starts, and describing it in the screen information as
// a VESA firmware would.
#pragma once
#include <stdint.h>

namespace boot {

struct VideoMode {
    uint16_t width, height, depth;
};

// Parses "WIDTHxHEIGHTxDEPTH" (depth 8, 15, 16, 24 or 32); false when the
// text is not such a mode.
bool parse_video_mode(const char* s, VideoMode* mode);

// Finds "video=MODE" among the words of a module string (after the file
// name); false when none is there.
bool find_video_option(const char* module_string, VideoMode* mode, bool* malformed);

}  // namespace boot
