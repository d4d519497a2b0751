/*
 * Paints a landscape into an RGB buffer and encodes it as JPEG. One generator, seeded from the
 * seed string, supplies all the randomness, so the same seed and size repeat the same picture. The
 * order of the draws is part of the result: an added or moved draw changes everything after it.
 * Each pixel gets sky, sun glow and then the ridges from far to near; stars are scattered over the
 * finished buffer before it is compressed.
 */
#include "demo_service/art.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "core/fsutil.h"

namespace ef::demo {

namespace {

// The state moves by a fixed odd step and the output is a scrambled copy of it, so any seed works,
// zero included.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and divides by 2^53, which gives 0 up to but not including 1. The star
    // positions rely on this to stay inside the buffer.
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double range(double a, double b) { return a + (b - a) * uniform(); }
};

struct Rgb {
    double r, g, b;
};

// The hue wraps around, so callers may add offsets freely: 1.25 becomes 0.25, which is sector 1
// with f = 0.5, and with s = v = 1 the result is (0.5, 1, 0).
Rgb hsv(double h, double s, double v) {
    h = std::fmod(h, 1.0);
    if (h < 0) h += 1;
    double i = std::floor(h * 6), f = h * 6 - i;
    double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
    switch (static_cast<int>(i) % 6) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

// Clamping t lets callers pass distances that run past the end of a blend.
Rgb mix(Rgb a, Rgb b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

uint64_t fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

struct Layer {
    std::vector<double> top;  // per column, in 0..1 of the height (0 = top)
    Rgb color;
};

}  // namespace

Status writeLandscapeJpeg(const std::string& path, const std::string& seed, int width, int height, int quality) {
    Rng rng{fnv(seed)};
    const double hue = rng.uniform();
    const Rgb skyTop = hsv(hue + 0.55, 0.55, 0.16);
    const Rgb skyMid = hsv(hue + 0.62, 0.45, 0.38);
    const Rgb horizon = hsv(hue + 0.05, 0.65, 0.92);
    const double horizonY = rng.range(0.52, 0.66);
    // y grows downward, so subtracting puts the sun above the horizon line.
    const double sunX = rng.range(0.2, 0.8), sunY = horizonY - rng.range(0.04, 0.18);
    const double sunR = rng.range(0.025, 0.05);
    const Rgb sun = hsv(hue + 0.08, 0.35, 1.0);

    const int layers = 4;
    std::vector<Layer> ls(layers);
    for (int l = 0; l < layers; ++l) {
        // With four layers the depth is 0, 1/3, 2/3 and 1. The divisor requires at least two
        // layers.
        double depth = static_cast<double>(l) / (layers - 1);  // 0 far .. 1 near
        double base = horizonY + depth * rng.range(0.12, 0.2) - 0.08;
        double amp = rng.range(0.05, 0.12) * (1.0 - 0.35 * depth);
        double f1 = rng.range(2.0, 4.0), f2 = rng.range(5.0, 9.0), f3 = rng.range(14.0, 24.0);
        double p1 = rng.range(0, 6.28), p2 = rng.range(0, 6.28), p3 = rng.range(0, 6.28);
        ls[l].top.resize(width);
        for (int x = 0; x < width; ++x) {
            double u = static_cast<double>(x) / width;
            // One minus the absolute sine gives a sharp peak wherever the sine crosses zero, which
            // makes crests instead of round hills.
            double ridge = 1.0 - std::fabs(std::sin(f2 * 3.14159 * u + p2));
            double v = std::sin(f1 * 3.14159 * u + p1) * 0.6 + ridge * 0.55 + std::sin(f3 * 3.14159 * u + p3) * 0.12;
            ls[l].top[x] = base - amp * v;
        }
        Rgb far = mix(horizon, skyMid, 0.55);
        Rgb nearC = hsv(hue + 0.6, 0.35, 0.05);
        // The blend runs from 0.35 for the farthest layer to 1 for the nearest, so distant ridges
        // stay hazy and the front one is nearly black.
        ls[l].color = mix(far, nearC, 0.35 + 0.65 * depth);
    }

    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        double v = static_cast<double>(y) / height;
        // The two gradients meet in skyMid at 55% of the horizon height. With horizonY = 0.6 that
        // is v = 0.33; from 0.6 down the clamp in mix holds the horizon colour.
        Rgb sky = v < horizonY * 0.55 ? mix(skyTop, skyMid, v / (horizonY * 0.55))
                                      : mix(skyMid, horizon, (v - horizonY * 0.55) / (horizonY * 0.45));
        for (int x = 0; x < width; ++x) {
            double u = static_cast<double>(x) / width;
            Rgb c = sky;
            // Scaling by the aspect ratio measures both distances in picture heights, so the sun
            // is round: at 720x400 the factor is 1.8.
            double dx = (u - sunX) * width / height, dy = v - sunY;
            double d = std::sqrt(dx * dx + dy * dy);
            c = mix(c, sun, std::exp(-d * 9.0) * 0.55);
            if (d < sunR) c = mix(c, sun, 0.92);
            // Far to near, so a nearer ridge overwrites those behind it. Each starts in its own
            // colour at the crest and is 60% darker a third of the height below.
            for (int l = 0; l < layers; ++l) {
                if (v >= ls[l].top[x]) {
                    double below = (v - ls[l].top[x]) * 3.0;
                    c = mix(ls[l].color, mix(ls[l].color, Rgb{0, 0, 0}, 0.6), below);
                }
            }
            size_t i = (static_cast<size_t>(y) * width + x) * 3;
            pixels[i] = static_cast<uint8_t>(std::clamp(c.r, 0.0, 1.0) * 255);
            pixels[i + 1] = static_cast<uint8_t>(std::clamp(c.g, 0.0, 1.0) * 255);
            pixels[i + 2] = static_cast<uint8_t>(std::clamp(c.b, 0.0, 1.0) * 255);
        }
    }
    // A scatter of stars in the upper sky.
    for (int s = 0; s < width * height / 2500; ++s) {
        int x = static_cast<int>(rng.uniform() * width);
        int y = static_cast<int>(rng.uniform() * height * horizonY * 0.6);
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        uint8_t b = static_cast<uint8_t>(rng.range(120, 255));
        // Taking the larger value means a star never darkens a brighter background.
        for (int k = 0; k < 3; ++k) pixels[i + k] = std::max(pixels[i + k], b);
    }

    // Compressed in memory, then written through a temporary file and a rename.
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &jpeg, &jpegSize);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space set above, and they would reset a quality
    // chosen earlier, so the quality follows.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = &pixels[static_cast<size_t>(cinfo.next_scanline) * width * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(jpeg), jpegSize);
    // jpeg_mem_dest allocated this buffer with malloc because it was given a null pointer;
    // destroying the compressor does not release it.
    std::free(jpeg);
    if (auto r = fs::writeFileAtomic(path, bytes, 0644); !r) return fail(errorf("cannot write %s: %w", path, r.error()));
    return {};
}

}  // namespace ef::demo
