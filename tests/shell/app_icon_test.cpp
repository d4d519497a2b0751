// The application icon built from our artwork: seven PNG images in the Windows icon file, and the 256 px
// PNG for the window.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// A file that cannot be opened gives an empty string, which the size check in the test then
// catches.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Goes from the last byte to the first, as the lowest byte is stored first: 20 00 in hex gives 32.
uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

uint32_t be32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

TEST(AppIcon, TheIconFileHoldsSevenSquarePngImages) {
    if (!EF_SHELL_GTK) GTEST_SKIP() << "this build has no desktop shell";
    std::string ico = readAll(std::string(EF_BINARY_DIR) + "/generated/shell/emberfield.ico");
    // A 6-byte header and seven 16-byte entries make 118 bytes; below that the reads in the loop
    // would leave the string.
    ASSERT_GE(ico.size(), 6u + 7 * 16);
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u) << "type: icon";
    ASSERT_EQ(le(ico, 4, 2), 7u);
    const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256};
    size_t expectedOffset = 6 + 7 * 16;
    for (int i = 0; i < 7; ++i) {
        size_t e = 6 + 16 * i;
        unsigned w = static_cast<unsigned char>(ico[e]), h = static_cast<unsigned char>(ico[e + 1]);
        // One byte cannot hold 256, so the format writes that size as 0.
        EXPECT_EQ(w == 0 ? 256u : w, sizes[i]);
        EXPECT_EQ(h == 0 ? 256u : h, sizes[i]);
        EXPECT_EQ(le(ico, e + 6, 2), 32u) << "32 bits per pixel";
        uint32_t len = le(ico, e + 8, 4), off = le(ico, e + 12, 4);
        EXPECT_EQ(off, expectedOffset) << "images follow each other";
        // Widened before adding, so that a large offset and length cannot wrap round in 32 bits
        // and pass.
        ASSERT_LE(static_cast<size_t>(off) + len, ico.size());
        std::string png = ico.substr(off, len);
        ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        // The width follows the 8-byte signature and the first chunk's 4-byte length and 4-byte
        // name: 8 + 4 + 4 = 16.
        EXPECT_EQ(be32(png, 16), sizes[i]) << "PNG width";
        EXPECT_EQ(be32(png, 20), sizes[i]) << "PNG height";
        EXPECT_EQ(static_cast<unsigned char>(png[24]), 8) << "8 bits per channel";
        EXPECT_EQ(static_cast<unsigned char>(png[25]), 6) << "RGBA";
        expectedOffset += len;
    }
    // No bytes are left over after the last image.
    EXPECT_EQ(expectedOffset, ico.size());
    EXPECT_EQ(readAll(std::string(EF_BINARY_DIR) + "/generated/shell/emberfield-256.png"),
              ico.substr(le(ico, 6 + 16 * 6 + 12, 4), le(ico, 6 + 16 * 6 + 8, 4)))
        << "the window icon is the icon file's 256 px image";
}

}  // namespace
