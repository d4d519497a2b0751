// Packs square PNG images into one Windows icon file (each entry keeps its PNG bytes, 32 bits per pixel).
// Usage: icopack OUT.ico SIZE=FILE.png ...
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Icon files store numbers with the low byte first, so 0x0120 is written as 20 01 whatever the
// byte order of the building machine.
void put16(std::string& o, unsigned v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first, which keeps the whole number in the same byte order as put16.
void put32(std::string& o, uint32_t v) {
    put16(o, v & 0xffff);
    put16(o, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: icopack OUT.ico SIZE=FILE.png ...\n");
        return 2;
    }
    struct Image {
        unsigned size;
        std::string png;
    };
    std::vector<Image> images;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "icopack: %s is not SIZE=FILE\n", a.c_str());
            return 2;
        }
        unsigned size = static_cast<unsigned>(std::stoul(a.substr(0, eq)));
        std::ifstream in(a.substr(eq + 1), std::ios::binary);
        std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that did not open leaves the stream failed without reaching its end, and that is
        // caught here.
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "icopack: cannot read %s\n", a.c_str() + eq + 1);
            return 1;
        }
        // A PNG file begins with one byte followed by the letters PNG. The size is the one given
        // on the command line; it is not compared with the picture's own dimensions.
        if (png.size() < 8 || png.compare(1, 3, "PNG") != 0 || size == 0 || size > 256) {
            std::fprintf(stderr, "icopack: %s is not a PNG of 1..256 pixels\n", a.c_str() + eq + 1);
            return 1;
        }
        images.push_back({size, std::move(png)});
    }
    std::string out;
    put16(out, 0);                                   // reserved
    put16(out, 1);                                   // type: icon
    put16(out, static_cast<unsigned>(images.size()));
    // The picture data starts after the 6-byte header and one 16-byte entry per image: with two
    // images the first PNG lies at 6 + 32 = 38.
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (const auto& im : images) {
        out.push_back(static_cast<char>(im.size == 256 ? 0 : im.size));  // width (0 means 256)
        out.push_back(static_cast<char>(im.size == 256 ? 0 : im.size));  // height
        out.push_back(0);                                                // no palette
        out.push_back(0);                                                // reserved
        put16(out, 1);                                                   // colour planes
        put16(out, 32);                                                  // bits per pixel
        put32(out, static_cast<uint32_t>(im.png.size()));
        put32(out, offset);
        // The next PNG follows directly, so a first image of 100 bytes at 38 puts the second at
        // 138.
        offset += static_cast<uint32_t>(im.png.size());
    }
    // The order must match that of the entries, or the offsets written above would point at the
    // wrong pictures.
    for (const auto& im : images) out += im.png;
    std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) {
        std::fprintf(stderr, "icopack: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
