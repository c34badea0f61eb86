/*
 * Copies tightly packed 8-bit RGBA pixels into a new pixbuf with alpha, one row at a time.
 */
#include "shell/pixbufs.h"

#include <cstring>

namespace shell {

GdkPixbuf* to_pixbuf(const app::Image& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                     static_cast<int>(image.height));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const size_t row = static_cast<size_t>(image.width) * 4;
  for (uint32_t y = 0; y < image.height; ++y) {
    // Row starts may differ: at width 3 the source advances 12 bytes, the pixbuf by its stride.
    std::memcpy(pixels + static_cast<size_t>(y) * stride, image.rgba.data() + y * row, row);
  }
  return pixbuf;
}

}  // namespace shell
