// Replacing a file whole, so that neither a crash nor a full disk can leave
// it torn: readers see the old content or the new, never a mix.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform {

/// Replaces the file at `path` with `bytes`: writes them to a new temporary
/// file beside it, flushes that to disk, gives it the owner and mode of the
/// file it replaces (`new_file_mode` when there is none), renames it over
/// `path` and flushes the directory. The directory must exist. A file whose
/// owner cannot be kept (another user's, unless the caller is root) is not
/// replaced: that is a failure of the fchown step. On failure the file at
/// `path` is unchanged, the temporary file is removed and the failing
/// step's OS error text is returned.
tl::expected<void, std::string> write_file_atomically(const std::string& path,
                                                      std::string_view bytes,
                                                      mode_t new_file_mode = 0644);

}  // namespace platform
