// The status item's glyph and the window icon, drawn by code: a square
// outline open at the upper left (the left bar starts a third of the way
// down) and at the lower right (the bottom bar stops short of the right bar).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

/// RGBA, 8 bits per channel, rows top to bottom, no row gap.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

/// The 36 × 36 status item icon: white in every pixel, the glyph in the
/// alpha channel only (a template for the tray's own colour). Each pixel's
/// alpha is ⌊c × 255 ÷ 16⌋ for the c of its 4 × 4 samples the glyph covers;
/// the glyph spans the middle 68 % of the icon.
Image status_item_icon();

/// The 32 × 32 default window icon: an opaque near-black square (13, 13, 12)
/// with the glyph in white, 18 pixels across, centred.
Image default_window_icon();

/// The contrast ratio of two colours (WCAG 2: (L1 + 0.05) ÷ (L2 + 0.05) of
/// their relative luminances, the lighter first): 1 to 21.
double contrast_ratio(Rgb a, Rgb b);

/// The colour to draw the template icon in on a panel of `background`:
/// `preferred` (the desktop theme's text colour) when it stands out from the
/// background by 4.5:1 or more, otherwise white or black, whichever stands
/// out more.
Rgb glyph_colour_for(Rgb background, Rgb preferred);

/// The 16 × 16 glyph as a symbolic SVG icon: one colour that a panel
/// replaces with its own text colour.
std::string symbolic_icon_svg();

/// `icon` with every pixel's colour set to `colour`, alpha kept: the
/// template icon as the tray shows it.
Image tinted(const Image& icon, Rgb colour);

/// The highlighted form of a template icon: the glyph in `glyph` over a
/// rounded square of `background` that fills the icon.
Image highlighted(const Image& icon, Rgb background, Rgb glyph);

}  // namespace app
