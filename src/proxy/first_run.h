// The first-run marker: the popover is revealed on the very first start only.
#pragma once

#include "platform/paths.h"

namespace proxy {

/// True exactly when the marker did not exist and has now been written
/// (content "1"), creating its folder as needed. False without a home, when
/// the marker exists, or when creating it fails.
bool claim_first_run(const platform::Paths& paths);

}  // namespace proxy
