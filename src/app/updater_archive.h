// Installing a release archive: a tar archive (gzip, xz, zstd or bzip2
// compressed, or plain) whose entries are the installation directory's new
// contents, unpacked beside the installation and swapped in whole.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace app {

/// Unpacks `archive` into the existing, empty directory `dir`. Only regular
/// files, directories, and symbolic and hard links that stay inside `dir`
/// are accepted; an absolute name, a ".." component, a link leaving the
/// tree, or a device, pipe or socket fails the whole archive. Errors: "bad
/// archive entry `<name>`: <why>" or libarchive's own text; `dir` is then
/// left partly filled for the caller to remove.
tl::expected<void, std::string> unpack_archive(std::string_view archive, const std::string& dir);

/// Replaces the directory `install_dir` by the contents of `archive`: unpacks
/// it into a fresh directory beside it, requires the program `executable`
/// (a file name) there, gives it the old directory's mode, exchanges the two
/// directories in one rename and removes the old one. On failure nothing
/// but the fresh directory was touched, and that is removed again. Error:
/// the unpacking's, "update archive holds no `<executable>`", or the
/// failing step's OS error text.
tl::expected<void, std::string> install_archive(std::string_view archive,
                                                const std::string& install_dir,
                                                const std::string& executable);

}  // namespace app
