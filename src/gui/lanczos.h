#pragma once

#include <QImage>
#include <QSize>

namespace korvane::gui {

// Resizes an image with a Lanczos-3 filter (Qt's own scaling has none). Works
// on premultiplied alpha, so the colour of transparent pixels does not bleed
// into their neighbours. Returns an ARGB32 premultiplied image of the target
// size, or a null image for a null source or an empty target.
QImage lanczos_resize(const QImage& source, QSize target);

} // namespace korvane::gui
