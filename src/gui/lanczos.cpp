/*
 * Resamples an image in two one-dimensional passes, which costs far less than weighing a full
 * square of source pixels for each target pixel. For each axis, a table of weights is built once
 * and reused for every row or column. The horizontal pass fills a buffer as wide as the target and
 * as tall as the source, and the vertical pass then blends that buffer's rows into the result.
 * Values stay fractional and unclamped between the passes and are rounded only when a finished
 * pixel is packed.
 */
#include "gui/lanczos.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace korvane::gui {

namespace {

constexpr double LOBES = 3.0;

double sinc(double x)
{
    // The formula would give 0/0, a NaN that spreads through the weights; it comes up whenever a
    // source pixel's centre falls on the target's, as it does at equal sizes.
    if (x == 0.0) {
        return 1.0;
    }
    const double pi_x = std::numbers::pi * x;
    return std::sin(pi_x) / pi_x;
}

double lanczos3(double x)
{
    return std::abs(x) < LOBES ? sinc(x) * sinc(x / LOBES) : 0.0;
}

// The source pixels and normalised weights that make one target pixel.
struct Contribution {
    // weights[k] belongs to source pixel first + k.
    int first = 0;
    std::vector<double> weights;
};

// Widens the kernel when shrinking, so it averages every source pixel it
// covers instead of sampling a few (the usual antialiased downscale).
std::vector<Contribution> contributions(int source_size, int target_size)
{
    const double scale = static_cast<double>(source_size) / target_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LOBES * filter_scale;
    std::vector<Contribution> result(static_cast<std::size_t>(target_size));
    for (int i = 0; i < target_size; ++i) {
        // Maps the target pixel's centre into source coordinates. From 8 to 4 pixels, scale is 2
        // and support 6: target 0 has its centre at 1.0, and its window of -5 to 7 is cut to
        // pixels 0 to 6.
        const double centre = (i + 0.5) * scale;
        const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int last = std::min(source_size, static_cast<int>(std::ceil(centre + support)));
        Contribution& c = result[static_cast<std::size_t>(i)];
        c.first = first;
        double total = 0.0;
        for (int s = first; s < last; ++s) {
            const double w = lanczos3((s + 0.5 - centre) / filter_scale);
            c.weights.push_back(w);
            total += w;
        }
        // A window cut at the image's edge loses part of its weight; dividing by the sum keeps a
        // flat area at its own brightness there.
        if (total != 0.0) {
            for (double& w : c.weights) {
                w /= total;
            }
        }
    }
    return result;
}

using Pixel = std::array<double, 4>; // premultiplied a, r, g, b

Pixel unpack(QRgb p)
{
    return {double(qAlpha(p)), double(qRed(p)), double(qGreen(p)), double(qBlue(p))};
}

int to_channel(double v, int limit)
{
    // Rounds before clamping: with a limit of 128, 131.6 becomes 132 and then 128, and a negative
    // value becomes 0.
    return std::clamp(static_cast<int>(std::lround(v)), 0, limit);
}

// Ringing can overshoot; a premultiplied colour channel may not exceed alpha.
QRgb pack(const Pixel& p)
{
    const int a = to_channel(p[0], 255);
    return qRgba(to_channel(p[1], a), to_channel(p[2], a), to_channel(p[3], a), a);
}

} // namespace

QImage lanczos_resize(const QImage& source, QSize target)
{
    // Keeps zero and negative sizes from contributions(), which divides by the target size and
    // uses it as a vector length.
    if (source.isNull() || target.isEmpty()) {
        return {};
    }
    // This format also guarantees 32 bits a pixel, which reading scan lines as QRgb relies on.
    const QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int src_w = src.width();
    const int src_h = src.height();
    const int dst_w = target.width();
    const int dst_h = target.height();

    // Horizontal pass into a real-valued buffer, then vertical pass.
    const auto horizontal = contributions(src_w, dst_w);
    std::vector<Pixel> rows(static_cast<std::size_t>(dst_w) * static_cast<std::size_t>(src_h));
    for (int y = 0; y < src_h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        for (int x = 0; x < dst_w; ++x) {
            const Contribution& c = horizontal[static_cast<std::size_t>(x)];
            Pixel sum{};
            for (std::size_t k = 0; k < c.weights.size(); ++k) {
                const Pixel p = unpack(line[c.first + static_cast<int>(k)]);
                for (std::size_t ch = 0; ch < 4; ++ch) {
                    sum[ch] += p[ch] * c.weights[k];
                }
            }
            rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(dst_w) + static_cast<std::size_t>(x)] = sum;
        }
    }

    const auto vertical = contributions(src_h, dst_h);
    // Starts with uninitialised pixels; the loops below write each one.
    QImage result(target, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < dst_h; ++y) {
        const Contribution& c = vertical[static_cast<std::size_t>(y)];
        auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < dst_w; ++x) {
            Pixel sum{};
            for (std::size_t k = 0; k < c.weights.size(); ++k) {
                const std::size_t row = static_cast<std::size_t>(c.first) + k;
                const Pixel& p = rows[row * static_cast<std::size_t>(dst_w) + static_cast<std::size_t>(x)];
                for (std::size_t ch = 0; ch < 4; ++ch) {
                    sum[ch] += p[ch] * c.weights[k];
                }
            }
            out[x] = pack(sum);
        }
    }
    return result;
}

} // namespace korvane::gui
