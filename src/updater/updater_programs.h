// The programs of a release must run on this machine: a release built for
// another one would be swapped in, the restart would fail with "Exec format
// error", and the installation would no longer start. The running program's
// own ELF header says what this machine runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace app {

/// What an ELF program or shared object is built for.
struct ElfTarget {
  uint8_t elf_class = 0;   // 32 or 64 bits
  uint8_t byte_order = 0;  // little or big endian
  uint16_t machine = 0;    // the instruction set
  bool operator==(const ElfTarget&) const = default;
};

/// The target of the ELF executable or shared object at `path` (links
/// followed); none when it is not one: not a regular file, no ELF header,
/// or another kind of ELF file (an object file, a core dump).
std::optional<ElfTarget> elf_target(const std::string& path);

/// The program loader (PT_INTERP) that the ELF file at `path`, built for
/// the running program's class and byte order, asks for; none when it names
/// none or cannot be read.
std::optional<std::string> elf_interpreter(const std::string& path);

/// Checks the unpacked release `tree`: its program `executable` (a file
/// name) and, when the tree holds them, `kestrav-cli` and
/// `kestrav-desktop.so` must be built for the running program's target
/// (/proc/self/exe), the two programs executable. Errors: "update archive's
/// `<name>` is not a program for this machine", "update archive's `<name>`
/// is not executable", or "cannot read the running program's ELF header".
tl::expected<void, std::string> check_release_programs(const std::string& tree,
                                                       const std::string& executable);

}  // namespace app
