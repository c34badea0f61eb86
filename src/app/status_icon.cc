/*
 * Draws the glyph by point sampling and recolours finished icons. glyph_covers decides the shape
 * in a unit square, and covered_samples counts hits per pixel through the mapping each icon
 * supplies; the count becomes alpha, stored as such in the template or blended into opaque pixels
 * for the window icon. symbolic_icon_svg repeats the same bar edges as rectangles, so a change of
 * shape must be made in both places. tinted and highlighted work on a copy.
 */
#include "app/status_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace app {
namespace {

// Centres of four equal strips of a pixel, (i + 0.5) / 4, so the 16 samples are evenly spaced.
constexpr std::array<float, 4> kSampleOffsets = {0.125f, 0.375f, 0.625f, 0.875f};

// Whether the glyph covers the point (u, v) of its unit square.
bool glyph_covers(float u, float v) {
  // The bars below have no outer limit of their own (right is just u >= 0.768), so points outside
  // the square must be rejected first.
  if (u < 0 || u > 1 || v < 0 || v > 1) return false;
  bool top = v <= 0.232f;
  bool right = u >= 0.768f;
  bool left = u <= 0.189f && v >= 0.345f;
  bool bottom = v >= 0.806f && u <= 0.654f;
  return top || right || left || bottom;
}

// How many of a pixel's 16 samples the glyph covers; `map` takes a sample
// coordinate of the image to the glyph's unit square.
template <typename Map>
int covered_samples(uint32_t x, uint32_t y, Map map) {
  int c = 0;
  for (float oy : kSampleOffsets) {
    for (float ox : kSampleOffsets) {
      if (glyph_covers(map(static_cast<float>(x) + ox), map(static_cast<float>(y) + oy))) ++c;
    }
  }
  return c;
}

// Integer mix, rounded to nearest by the 127: 255 over 13 at alpha 127 gives (1664 + 32385 + 127)
// / 255 = 134. Alpha 0 returns under and alpha 255 returns over, both exactly.
uint8_t blend(uint8_t under, uint8_t over, int alpha) {
  return static_cast<uint8_t>((under * (255 - alpha) + over * alpha + 127) / 255);
}

}  // namespace

Image status_item_icon() {
  constexpr uint32_t kSide = 36;
  Image img{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4)};
  auto map = [](float s) { return (s / 36.0f - 0.16f) / 0.68f; };
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      int c = covered_samples(x, y, map);
      uint8_t* px = &img.rgba[(y * kSide + x) * 4];
      px[0] = px[1] = px[2] = 255;
      px[3] = static_cast<uint8_t>((c * 255) >> 4);
    }
  }
  return img;
}

Image default_window_icon() {
  constexpr uint32_t kSide = 32;
  constexpr float kMark = 18.0f;
  constexpr float kInset = (kSide - kMark) / 2;
  constexpr Rgb kBackground{13, 13, 12};
  Image img{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4)};
  auto map = [](float s) { return (s - kInset) / kMark; };
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      int a = (covered_samples(x, y, map) * 255) >> 4;
      uint8_t* px = &img.rgba[(y * kSide + x) * 4];
      px[0] = blend(kBackground.r, 255, a);
      px[1] = blend(kBackground.g, 255, a);
      px[2] = blend(kBackground.b, 255, a);
      px[3] = 255;
    }
  }
  return img;
}

double contrast_ratio(Rgb a, Rgb b) {
  auto luminance = [](Rgb c) {
    auto channel = [](uint8_t v) {
      double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Rgb glyph_colour_for(Rgb background, Rgb preferred) {
  if (contrast_ratio(preferred, background) >= 4.5) return preferred;
  constexpr Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0};
  // On grey 128 (luminance about 0.216) white reaches about 3.95 and black about 5.32, so black is
  // taken; a tie would go to white.
  return contrast_ratio(kWhite, background) >= contrast_ratio(kBlack, background) ? kWhite : kBlack;
}

std::string symbolic_icon_svg() {
  // The four bars of the glyph's unit square, placed on the middle 68 % of
  // a 16-pixel square as the status item icon places them.
  struct Bar {
    float u0, v0, u1, v1;
  };
  constexpr Bar kBars[] = {
      {0, 0, 1, 0.232f}, {0.768f, 0, 1, 1}, {0, 0.345f, 0.189f, 1}, {0, 0.806f, 0.654f, 1}};
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" "
      "viewBox=\"0 0 16 16\">";
  for (const Bar& b : kBars) {
    auto at = [](float t) { return 16.0f * (0.16f + 0.68f * t); };
    char rect[160];
    // Width and height are differences of mapped edges, so the 0.16 offset cancels: the top bar is
    // 10.880 wide and 2.524 high.
    std::snprintf(rect, sizeof rect,
                  "<rect x=\"%.3f\" y=\"%.3f\" width=\"%.3f\" height=\"%.3f\" "
                  "fill=\"#ffffff\"/>",
                  at(b.u0), at(b.v0), at(b.u1) - at(b.u0), at(b.v1) - at(b.v0));
    svg += rect;
  }
  return svg + "</svg>\n";
}

Image tinted(const Image& icon, Rgb colour) {
  Image out = icon;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = colour.r;
    out.rgba[i + 1] = colour.g;
    out.rgba[i + 2] = colour.b;
  }
  return out;
}

Image highlighted(const Image& icon, Rgb background, Rgb glyph) {
  Image out = icon;
  // Corner radius a sixth of the side; coverage of the rounded square by
  // distance to the corner circle's edge, for a soft border.
  const float w = static_cast<float>(icon.width), h = static_cast<float>(icon.height);
  const float radius = std::min(w, h) / 6.0f;
  for (uint32_t y = 0; y < icon.height; ++y) {
    for (uint32_t x = 0; x < icon.width; ++x) {
      // Nearest point of the rectangle inset by the radius. With side 36 the radius is 6: the
      // centre of pixel (0, 0) is 7.78 from (6, 6) and gets coverage 0, while that of (0, 18) is
      // 5.5 from its nearest point and gets 255.
      float cx = std::clamp(static_cast<float>(x) + 0.5f, radius, w - radius);
      float cy = std::clamp(static_cast<float>(y) + 0.5f, radius, h - radius);
      float dist = std::hypot(static_cast<float>(x) + 0.5f - cx, static_cast<float>(y) + 0.5f - cy);
      int square = static_cast<int>(std::clamp(radius + 0.5f - dist, 0.0f, 1.0f) * 255.0f);
      uint8_t* px = &out.rgba[(y * icon.width + x) * 4];
      // The glyph's alpha has to be read before px[3] is overwritten below; the icon's own colours
      // play no part.
      int mark = px[3];
      px[0] = blend(background.r, glyph.r, mark);
      px[1] = blend(background.g, glyph.g, mark);
      px[2] = blend(background.b, glyph.b, mark);
      // The larger coverage wins, so a glyph pixel outside the rounded corner stays visible.
      px[3] = static_cast<uint8_t>(std::max(square, mark));
    }
  }
  return out;
}

}  // namespace app
