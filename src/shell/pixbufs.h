// GdkPixbuf copies of the application's procedural images.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/status_icon.h"

namespace shell {

/// A new pixbuf (full reference) holding a copy of `image`.
GdkPixbuf* to_pixbuf(const app::Image& image);

}  // namespace shell
