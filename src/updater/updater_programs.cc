/*
 * Reads ELF headers straight from files to decide whether an unpacked release can run here.
 * check_release_programs takes the target of the running program through elf_target, then holds
 * the release's files against it and stops at the first that fails. elf_interpreter stands apart
 * from that check and walks the program headers for the loader's path. Nothing is kept between
 * calls, and each descriptor closes with its platform::Fd.
 */
#include "updater/updater_programs.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/net.h"

namespace app {

std::optional<ElfTarget> elf_target(const std::string& path) {
  // Non-blocking: a FIFO at the path is refused, not waited on.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The identification bytes, then e_type and e_machine: the same in both
  // classes.
  unsigned char head[EI_NIDENT + 4];
  if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      std::memcmp(head, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  ElfTarget target{head[EI_CLASS], head[EI_DATA], 0};
  // Both fields must hold known values before `half` runs, since it takes anything but ELFDATA2LSB
  // as big endian.
  if ((target.elf_class != ELFCLASS32 && target.elf_class != ELFCLASS64) ||
      (target.byte_order != ELFDATA2LSB && target.byte_order != ELFDATA2MSB)) {
    return std::nullopt;
  }
  auto half = [&](size_t at) {
    // Bytes 3E 00 give 0x003E (62) in little endian; a big-endian file stores the same number as
    // 00 3E.
    return static_cast<uint16_t>(target.byte_order == ELFDATA2LSB ? head[at] | head[at + 1] << 8
                                                                  : head[at] << 8 | head[at + 1]);
  };
  uint16_t type = half(EI_NIDENT);
  // ET_DYN covers shared objects and position-independent executables alike, so this cannot tell a
  // module from a program.
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  target.machine = half(EI_NIDENT + 2);
  return target;
}

std::optional<std::string> elf_interpreter(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ElfW(Ehdr) header{};
  // The loop steps by the size of this build's Phdr, so a table with entries of another size is
  // refused.
  if (!fd || ::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.e_phentsize != sizeof(ElfW(Phdr))) {
    return std::nullopt;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) program{};
    // With 64-byte e_phoff and 56-byte entries, entry 2 lies at 64 + 2 * 56 = 176.
    const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof program);
    if (::pread(fd.get(), &program, sizeof program, at) != static_cast<ssize_t>(sizeof program)) {
      return std::nullopt;
    }
    if (program.p_type != PT_INTERP) continue;
    // A path, as the kernel reads it: at most a page.
    std::string loader(std::min<size_t>(program.p_filesz, 4096), '\0');
    if (::pread(fd.get(), loader.data(), loader.size(), static_cast<off_t>(program.p_offset)) !=
        static_cast<ssize_t>(loader.size())) {
      return std::nullopt;
    }
    // The segment's size counts the terminating NUL: 11 bytes holding "/lib/ld.so" and its NUL
    // become 10 characters.
    loader.resize(loader.find('\0') == std::string::npos ? loader.size() : loader.find('\0'));
    return loader;
  }
  return std::nullopt;
}

tl::expected<void, std::string> check_release_programs(const std::string& tree,
                                                       const std::string& executable) {
  auto here = elf_target("/proc/self/exe");
  if (!here) return tl::unexpected(std::string("cannot read the running program's ELF header"));
  struct Program {
    std::string name;
    bool required;
    bool executed;  // started as a program; the module is loaded
  } programs[] = {
      {executable, true, true},
      {"kestrav-cli", false, true},
      {"kestrav-desktop.so", false, false},
  };
  for (const Program& p : programs) {
    const std::string path = tree + "/" + p.name;
    struct stat st {};
    // lstat sees the link itself, so an optional name that is a dangling link counts as present
    // and is refused below. Errors other than ENOENT don't skip the check either.
    if (!p.required && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    // `here` holds a value by now, so an empty result, from a missing or non-ELF file, also
    // compares unequal.
    if (elf_target(path) != here) {
      return tl::unexpected(
          fmt::format("update archive's `{}` is not a program for this machine", p.name));
    }
    if (p.executed && ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
      return tl::unexpected(fmt::format("update archive's `{}` is not executable", p.name));
    }
  }
  return {};
}

}  // namespace app
