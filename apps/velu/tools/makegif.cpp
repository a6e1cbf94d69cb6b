// Writes the animated charging icon: a battery whose fill climbs in four
// frames. Made at build time so that no binary picture lives in the tree.
#include <cstdio>
#include <cstdint>
#include <vector>

namespace {
constexpr int W = 16, H = 24, frames = 4;

// Palette: 0 transparent, 1 outline, 2 inner rim, 3 empty, 4 charge.
const uint8_t palette[][3] = {{0, 0, 0}, {0, 0, 0}, {255, 255, 255}, {176, 176, 176}, {64, 200, 64},
                              {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};

uint8_t pixel(int frame, int x, int y)
{
    if (y <= 1)
        return (x >= 5 && x <= 10) ? 1 : 0;
    if (x < 1 || x > 14)
        return 0;
    if (y == 2 || y == 23 || x == 1 || x == 14)
        return 1;
    if (y == 3 || y == 22 || x == 2 || x == 13)
        return 2;
    const int level = 21 - (frame + 1) * 18 / frames;   // rows 4..21 hold the charge
    return y > level ? 4 : 3;
}

struct bitWriter {
    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    void put(unsigned code, int width)
    {
        acc |= code << bits;
        bits += width;
        while (bits >= 8) {
            bytes.push_back(acc & 0xff);
            acc >>= 8;
            bits -= 8;
        }
    }
    void flush()
    {
        if (bits)
            bytes.push_back(acc & 0xff);
        acc = 0;
        bits = 0;
    }
};

// LZW without compression: 9-bit codes, a clear code before the table would
// grow past what 9 bits can name.
std::vector<uint8_t> encode(int frame)
{
    constexpr unsigned clear = 256, end = 257;
    bitWriter out;
    int sinceClear = 0;
    out.put(clear, 9);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (sinceClear == 254) {
                out.put(clear, 9);
                sinceClear = 0;
            }
            out.put(pixel(frame, x, y), 9);
            ++sinceClear;
        }
    out.put(end, 9);
    out.flush();
    return out.bytes;
}

void word(FILE *f, unsigned v)
{
    std::fputc(v & 0xff, f);
    std::fputc(v >> 8, f);
}
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.gif\n", argv[0]);
        return 2;
    }
    FILE *f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs("GIF89a", f);
    word(f, W);
    word(f, H);
    std::fputc(0xf2, f);   // global table of 8 colours
    std::fputc(0, f);
    std::fputc(0, f);
    std::fwrite(palette, 1, sizeof palette, f);
    // Loop for ever.
    const uint8_t loop[] = {0x21, 0xff, 0x0b, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    std::fwrite(loop, 1, sizeof loop, f);
    for (int frame = 0; frame < frames; ++frame) {
        const uint8_t control[] = {0x21, 0xf9, 4, 0x05, 50, 0, 0, 0};   // 0.5 s, colour 0 transparent
        std::fwrite(control, 1, sizeof control, f);
        std::fputc(0x2c, f);
        word(f, 0);
        word(f, 0);
        word(f, W);
        word(f, H);
        std::fputc(0, f);
        std::fputc(8, f);   // minimum code size
        const std::vector<uint8_t> data = encode(frame);
        for (size_t i = 0; i < data.size(); i += 255) {
            const size_t n = data.size() - i < 255 ? data.size() - i : 255;
            std::fputc(int(n), f);
            std::fwrite(data.data() + i, 1, n, f);
        }
        std::fputc(0, f);
    }
    std::fputc(0x3b, f);
    return std::fclose(f) == 0 ? 0 : 1;
}
