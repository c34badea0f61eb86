// What the update tests need: a web server for the feed and the archives
// (https on loopback, with a certificate of a test CA), minisign key pairs
// and signatures made by the minisign tool, and tar archives of any shape.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_pki.h"

namespace kestrav_test {

class TestServer;

/// Serves GET requests over TLS from a table of paths on 127.0.0.1.
class ReleaseServer {
 public:
  /// A CA and a certificate for `dns_name` and 127.0.0.1 are made in `dir`
  /// (the CA as `<dir>/ca.pem`). Port 0: any free port.
  ReleaseServer(const std::string& dir, const std::string& dns_name, uint16_t port = 0);
  ~ReleaseServer();

  /// Answers GET `path` with `status` and `body`; a `cut_after` answer
  /// announces the whole body but ends the connection after that many bytes.
  void put(const std::string& path, std::string body, int status = 200,
           std::optional<size_t> cut_after = std::nullopt);
  /// Answers GET `path` with `status` and "Location: <location>".
  void redirect(const std::string& path, const std::string& location, int status = 302);
  /// "https://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  const std::string& ca_file() const { return pki_.ca_path; }
  /// The paths asked for, in order; and how many TLS connections came in.
  std::vector<std::string> requested() const;
  int connections() const;

 private:
  struct Answer {
    int status;
    std::string body;
    std::optional<size_t> cut_after;
    std::string location;
  };
  void serve(int fd);

  ostrel_tunnel_test::TestPki pki_;
  void* ctx_ = nullptr;  // SSL_CTX
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  std::unique_ptr<TestServer> server_;
};

/// A minisign key pair made by `minisign -G` in `dir`.
struct SigningKey {
  std::string dir;
  std::string public_file;  // the public-key file's text
  /// The form the application is configured with: Base64 of the file.
  std::string pubkey_base64() const;
  /// The minisign signature file for `data`, made by `minisign -S`
  /// (prehashed, or the legacy form), with `trusted_comment` when given.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "") const;
};
SigningKey make_signing_key(const std::string& dir);

/// One entry of a test archive.
struct TarEntry {
  std::string name;
  enum Type { File, Dir, Symlink, Hardlink, CharDevice, Fifo } type = File;
  std::string data;    // a file's contents
  std::string target;  // a link's target
  mode_t mode = 0644;
};
/// A gzip-compressed tar archive of `entries`, written by libarchive.
std::string make_tar(const std::vector<TarEntry>& entries);

/// A file that passes for a program built for this machine (the running
/// program's ELF header), or with `other_machine` for another one (the same
/// header naming another instruction set), followed by `text`. It does not
/// run.
std::string elf_file(const std::string& text, bool other_machine = false);

/// The program of a test release (update_release_program.cc), a real
/// program for this machine: in the update check mode it loads the desktop
/// module beside it and prints the check line for `version`; named
/// `kestrav-cli`, it prints "kestrav <version>"; otherwise it appends "<pid>
/// <version> <its path> <args...>" to `record` and exits. `behaviour`
/// (words of "report", "setsid", "daemon", "crash", "hang", "silent",
/// "wait") makes it misbehave or pause as that file describes.
std::string release_program(const std::string& version, const std::string& record,
                            const std::string& behaviour = "");
/// The desktop module of a test release: loadable, with the entry that
/// start-up looks up.
std::string release_module();

/// Programs for this machine (their ELF headers say so) that it cannot run.
enum class Unrunnable {
  NeedsNewerLibc,  // needs the version GLIBC_2.99 of libc.so.6
  NeedsAbsentLib,  // needs a library that is not there
  ForeignLoader,   // built for the loader /lib/ld-musl-x86_64.so.1
  SharedObject,    // a shared library, no program (nor a desktop module)
  PieExecutable,   // a program, which no loader takes as a module
};
std::string unrunnable(Unrunnable kind);

/// A release's entries: `kestrav` and `kestrav-cli` (release_program), a
/// `kestrav-desktop.so` (release_module) and a `VERSION` file holding
/// `version` (`signed_version` when given).
std::vector<TarEntry> release_entries(const std::string& version, const std::string& record,
                                      const std::string& signed_version = "");
/// The archive of those entries.
std::string release_archive(const std::string& version, const std::string& record,
                            const std::string& signed_version = "");

/// Installs the build's programs with `cmake --install` under `prefix`; the
/// installation is `<prefix>/lib/kestrav`, which it returns.
std::string install_kestrav(const std::string& prefix);

/// A feed manifest offering `version` for linux-x86_64 at `url`, with the
/// signature file's text `signature`.
std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& signature);

/// Every file below `dir` with its contents (links as "-> target"), so that
/// a test can tell that nothing changed.
std::map<std::string, std::string> tree_of(const std::string& dir);

/// The processes that a program of a test release recorded in `record`:
/// "left <pid>" for each it left behind, "<pid> <child's pid>" when it
/// hangs.
std::vector<pid_t> recorded_pids(const std::string& record);
/// The HOME of a program that recorded its environment ("report"); empty
/// when none did.
std::string recorded_home(const std::string& record);
/// Whether the process `pid` is gone (or only waits to be collected).
bool process_gone(pid_t pid);
/// The staging trees beside the installation `install`, by their names
/// (".<name>.update-...").
std::vector<std::string> staged_beside(const std::string& install);

}  // namespace kestrav_test
