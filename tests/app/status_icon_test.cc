// The procedural status item icon, pixel by pixel where the design fixes
// it, and the window icon drawn from the same glyph.
#include "app/status_icon.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

uint8_t alpha(const app::Image& img, uint32_t x, uint32_t y) {
  return img.rgba[(y * img.width + x) * 4 + 3];
}

TEST(StatusItemIcon, WhiteTemplateOfTheDesignedSize) {
  app::Image img = app::status_item_icon();
  EXPECT_EQ(img.width, 36u);
  EXPECT_EQ(img.height, 36u);
  ASSERT_EQ(img.rgba.size(), 5184u);
  for (size_t i = 0; i < img.rgba.size(); ++i) {
    if (i % 4 != 3) {
      ASSERT_EQ(img.rgba[i], 255) << "byte " << i;
    }
  }
}

TEST(StatusItemIcon, EdgesOfTheBarsAndTheGaps) {
  app::Image img = app::status_item_icon();
  struct Span {
    uint32_t row_from, row_to, col_from, col_to;
    uint8_t alpha;
  };
  const Span spans[] = {
      // The margin.
      {0, 4, 0, 35, 0},
      {31, 35, 0, 35, 0},
      {0, 35, 0, 4, 0},
      {0, 35, 31, 35, 0},
      // The top bar's upper edge, its first full row and its lower edge.
      {5, 5, 6, 29, 63},
      {5, 5, 5, 5, 15},
      {5, 5, 30, 30, 15},
      {6, 6, 6, 29, 255},
      {6, 6, 5, 5, 63},
      {6, 6, 30, 30, 63},
      {11, 11, 6, 23, 127},
      {11, 11, 24, 24, 191},
      {11, 11, 25, 29, 255},
      // Only the right bar beside the gap at the upper left.
      {12, 13, 5, 23, 0},
      {12, 13, 24, 24, 127},
      {12, 13, 25, 29, 255},
      {12, 13, 30, 30, 63},
      // The left bar begins.
      {14, 14, 6, 9, 191},
      {14, 14, 10, 10, 95},
      // The bottom bar, and the gap at the lower right.
      {26, 29, 6, 20, 255},
      {26, 29, 21, 21, 191},
      {26, 29, 22, 23, 0},
      {26, 29, 24, 24, 127},
  };
  for (const Span& s : spans) {
    for (uint32_t y = s.row_from; y <= s.row_to; ++y) {
      for (uint32_t x = s.col_from; x <= s.col_to; ++x) {
        EXPECT_EQ(alpha(img, x, y), s.alpha) << "row " << y << " column " << x;
      }
    }
  }
}

TEST(StatusItemIcon, CoverageCounts) {
  app::Image img = app::status_item_icon();
  int opaque = 0, partial = 0, clear = 0;
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 36; ++x) {
      uint8_t a = alpha(img, x, y);
      (a == 255 ? opaque : a == 0 ? clear : partial)++;
    }
  }
  EXPECT_EQ(opaque, 319);
  EXPECT_EQ(partial, 164);
  EXPECT_EQ(clear, 813);
}

TEST(WindowIcon, OpaqueNearBlackSquareWithTheWhiteGlyphCentred) {
  app::Image img = app::default_window_icon();
  ASSERT_EQ(img.width, 32u);
  ASSERT_EQ(img.height, 32u);
  ASSERT_EQ(img.rgba.size(), 4096u);
  auto px = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &img.rgba[(y * 32 + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  for (uint32_t i = 0; i < 32 * 32; ++i) ASSERT_EQ(img.rgba[i * 4 + 3], 255);
  // The 7-pixel border around the 18-pixel mark is background.
  for (auto [x, y] : {std::pair{0u, 0u}, {6u, 6u}, {31u, 31u}, {25u, 16u}, {16u, 6u}}) {
    EXPECT_EQ(px(x, y), (std::array<uint8_t, 4>{13, 13, 12, 255})) << x << "," << y;
  }
  // The top bar, the right bar, the bottom bar are white.
  for (auto [x, y] : {std::pair{12u, 8u}, {23u, 16u}, {10u, 23u}}) {
    EXPECT_EQ(px(x, y), (std::array<uint8_t, 4>{255, 255, 255, 255})) << x << "," << y;
  }
  // The openings: upper left under the top bar, lower right of the bottom bar.
  EXPECT_EQ(px(8, 12)[0], 13);
  EXPECT_EQ(px(19, 23)[0], 13);
}

TEST(TrayIcons, TintKeepsTheShapeAndHighlightFillsARoundedSquare) {
  app::Image icon = app::status_item_icon();
  app::Image plain = app::tinted(icon, {10, 20, 30});
  app::Image lit = app::highlighted(icon, {0, 0, 200}, {250, 250, 250});
  for (size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(plain.rgba[i + 3], icon.rgba[i + 3]);
    if (icon.rgba[i + 3] > 0) {
      EXPECT_EQ(plain.rgba[i], 10);
    }
  }
  auto lit_px = [&](uint32_t x, uint32_t y) { return &lit.rgba[(y * 36 + x) * 4]; };
  // Inside the square away from the glyph: the backdrop, opaque.
  EXPECT_EQ(lit_px(18, 18)[2], 200);
  EXPECT_EQ(lit_px(18, 18)[3], 255);
  EXPECT_EQ(lit_px(2, 18)[3], 255);
  // On the glyph: the glyph's colour.
  EXPECT_EQ(lit_px(15, 8)[0], 250);
  // The very corner is cut off.
  EXPECT_EQ(lit_px(0, 0)[3], 0);
}

}  // namespace

namespace {

// The glyph stands out from the panel it is drawn on: light, dark and in
// between, with the desktop theme's dark text colour preferred.
TEST(TrayIcons, TheGlyphStandsOutOnLightAndDarkPanels) {
  EXPECT_NEAR(app::contrast_ratio({255, 255, 255}, {0, 0, 0}), 21.0, 1e-9);
  EXPECT_NEAR(app::contrast_ratio({118, 118, 118}, {255, 255, 255}), 4.54, 0.01);
  const app::Rgb theme_text{46, 52, 54};
  struct Case {
    app::Rgb panel;
    app::Rgb glyph;
  } cases[] = {
      {{246, 245, 244}, theme_text},  // a light panel keeps the theme's colour
      {{255, 255, 255}, theme_text},
      {{43, 48, 59}, {255, 255, 255}},  // dark panels get white
      {{0, 0, 0}, {255, 255, 255}},
      {{53, 132, 228}, {0, 0, 0}},  // a mid blue: black stands out more
      {{128, 128, 128}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    app::Rgb glyph = app::glyph_colour_for(c.panel, theme_text);
    EXPECT_EQ(std::tie(glyph.r, glyph.g, glyph.b), std::tie(c.glyph.r, c.glyph.g, c.glyph.b))
        << int(c.panel.r) << "," << int(c.panel.g) << "," << int(c.panel.b);
    EXPECT_GE(app::contrast_ratio(glyph, c.panel), 3.0);
  }
}

TEST(TrayIcons, TheSymbolicIconHoldsTheFourBars) {
  std::string svg = app::symbolic_icon_svg();
  EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << svg;
  size_t rects = 0;
  for (size_t at = svg.find("<rect"); at != std::string::npos; at = svg.find("<rect", at + 1)) {
    ++rects;
  }
  EXPECT_EQ(rects, 4u);
  // The top bar spans the glyph's width from 16 % to 84 % of 16 pixels.
  EXPECT_NE(svg.find(R"(x="2.560" y="2.560" width="10.880" height="2.524")"), std::string::npos)
      << svg;
}

}  // namespace
