/*
 * Builds what the update tests run against: an HTTPS server on loopback, minisign keys and
 * signatures, release archives and feeds, and readers for the traces an update leaves on disk.
 * Release data starts in release_entries, make_tar packs it into a string, SigningKey::sign can
 * sign that string, ReleaseServer::put can publish it and feed_json names its URL and signature.
 * The server's answer table and request log are shared by the test and the connection handlers,
 * and one mutex guards both. A setup command that fails throws std::runtime_error, so a test stops
 * there and not at a later, less clear check.
 */
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/net.h"
#include "platform/process.h"
#include "support/process.h"
#include "support/sockets.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;

// Makes the TLS context from the PEM texts in memory. PEM_read_bio_X509 reads a single
// certificate, so the first one in the chain text is what the server presents. The caller owns the
// returned context.
SSL_CTX* server_context(const ostrel_tunnel_test::TestPki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio =
      BIO_new_mem_buf(pki.server_chain_pem.data(), static_cast<int>(pki.server_chain_pem.size()));
  BIO* key_bio =
      BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The certificate goes in first, so that OpenSSL can refuse a key that does not belong to it.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references by now. The free functions accept null, so a failed parse
  // takes this path as well.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("release server: cannot load its certificate");
  return ctx;
}

// Throws both when the command gives no result and when it exits unsuccessfully; the message names
// just the program.
void run_checked(const std::vector<std::string>& argv) {
  auto ran = platform::run(argv);
  if (!ran || !platform::exited_successfully(ran->wait_status)) {
    throw std::runtime_error("command failed: " + argv[0]);
  }
}

}  // namespace

// pki_ is declared before ctx_, so the certificate exists when server_context reads it. The server
// starts last, in the body, because its handlers use the context, the mutex and the table.
ReleaseServer::ReleaseServer(const std::string& dir, const std::string& dns_name, uint16_t port)
    : pki_(ostrel_tunnel_test::make_test_pki(dir, dns_name)), ctx_(server_context(pki_)) {
  server_ = std::make_unique<TestServer>(
      "127.0.0.1",
      [this](platform::Fd& conn, TestServer&) {
        // A client that connects and then sends nothing cannot hold a handler for good.
        platform::set_read_timeout(conn, std::chrono::seconds(10));
        serve(conn.get());
      },
      port);
}

ReleaseServer::~ReleaseServer() {
  // The server must go before the context that its handlers use. Left to member destruction, it
  // would outlive the SSL_CTX_free below.
  server_.reset();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void ReleaseServer::put(const std::string& path, std::string body, int status,
                        std::optional<size_t> cut_after) {
  std::lock_guard lock(mutex_);
  // A second call for the same path replaces the answer. The empty location keeps the Location
  // header out of the reply.
  answers_[path] = Answer{status, std::move(body), cut_after, ""};
}

void ReleaseServer::redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{status, "moved", std::nullopt, location};
}

std::string ReleaseServer::url(const std::string& path) const {
  // The port is asked of the server, since the one passed to the constructor may be 0.
  return fmt::format("https://127.0.0.1:{}{}", server_->port(), path);
}

std::vector<std::string> ReleaseServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

int ReleaseServer::connections() const {
  return server_->connections();
}

// Handles one request on one connection: handshake, request head, lookup, reply, close. The
// descriptor stays with the caller, as SSL_set_fd does not take ownership.
void ReleaseServer::serve(int fd) {
  // A client that stops reading (at its bound on a body) fails the writes
  // below instead of ending the test with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // A client that breaks off the handshake, for instance over the certificate, leaves no entry in
  // the request log.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  // The head can arrive in pieces, so the search covers all that has come so far and finds a blank
  // line split between two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET <path> HTTP/1.1"
  size_t start = head.find(' ') + 1, end = head.find(' ', start);
  std::string path = head.substr(start, end - start);
  // A path not in the table gets this 404, and is logged like the others. The answer is copied
  // under the lock, so sending needs no lock and a later put cannot change a reply under way.
  Answer answer{404, "not found", std::nullopt, ""};
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(path);
    if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
  }
  std::string location = answer.location.empty() ? "" : "Location: " + answer.location + "\r\n";
  // Content-Length counts the whole body even when it is cut: ten bytes with a cut_after of 4
  // announce 10 and send 4. A cut_after beyond the end sends everything.
  std::string reply =
      fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n",
                  answer.status, location, answer.body.size());
  reply += answer.cut_after ? answer.body.substr(0, *answer.cut_after) : answer.body;
  for (size_t sent = 0; sent < reply.size();) {
    int n = SSL_write(ssl, reply.data() + sent, static_cast<int>(reply.size() - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The TLS close is orderly after a cut body too, so a client can tell the shortfall only by
  // comparing with Content-Length.
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

std::string SigningKey::pubkey_base64() const {
  // The length includes the terminating NUL that sodium_bin2base64 writes: 3 bytes need 5, for 4
  // characters and the NUL. The resize below drops it.
  std::string out(sodium_base64_ENCODED_LEN(public_file.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(public_file.data()), public_file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

std::string SigningKey::sign(const std::string& data, bool legacy,
                             const std::string& trusted_comment) const {
  // The counter is shared by all keys, so each call gets its own file name (signed-1, signed-2)
  // and earlier signatures stay on disk.
  static int n = 0;
  std::string file = fmt::format("{}/signed-{}", dir, ++n);
  write_file(file, data);
  std::vector<std::string> argv{"minisign", "-S", "-s", dir + "/secret.key",
                                "-m",       file, "-x", file + ".minisig"};
  if (legacy) argv.push_back("-l");
  if (!trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(trusted_comment);
  }
  run_checked(argv);
  return read_file(file + ".minisig");
}

// -W makes a key without a password, so that sign can run with no prompt. The directory must
// outlive the returned key, because sign reads secret.key from it.
SigningKey make_signing_key(const std::string& dir) {
  fs::create_directories(dir);
  run_checked({"minisign", "-G", "-W", "-p", dir + "/public.key", "-s", dir + "/secret.key"});
  return SigningKey{dir, read_file(dir + "/public.key")};
}

std::string make_tar(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  // Libarchive hands its output to this callback, which appends it to `out` and reports all of it
  // as taken. It captures nothing, as it must convert to a C function pointer.
  auto append = [](archive*, void* to, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(to)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is a regular file entry with a link target; it gets no size and no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
      case TarEntry::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
      case TarEntry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::File && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip filter and writes the end of the archive, so `out` is complete only
  // after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string elf_file(const std::string& text, bool other_machine) {
  // The ELF header of either class fits in the first 64 bytes.
  std::string header = read_file("/proc/self/exe").substr(0, 64);
  if (other_machine) {
    // Bytes 18 and 19 hold e_machine. The casts to unsigned char prevent sign extension of values
    // such as 0xb7. On x86-64 the field 0x3e becomes 0xb7, for AArch64.
    const uint16_t machine =
        static_cast<unsigned char>(header[18]) | static_cast<unsigned char>(header[19]) << 8;
    const uint16_t other = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    header[18] = static_cast<char>(other & 0xff);  // little endian, as both are
    header[19] = static_cast<char>(other >> 8);
  }
  return header + text;
}

std::string release_program(const std::string& version, const std::string& record,
                            const std::string& behaviour) {
  // The settings follow the ELF image after a NUL, one per line, so none may contain a newline.
  // The loader maps only the segments named in the headers, so these extra bytes do not stop the
  // program from running.
  return read_file(UPDATE_RELEASE_PROGRAM) + '\0' + version + "\n" + record + "\n" + behaviour +
         "\n";
}

std::string release_module() {
  return read_file(UPDATE_RELEASE_MODULE);
}

std::string unrunnable(Unrunnable kind) {
  switch (kind) {
    case Unrunnable::NeedsNewerLibc:
      return read_file(UPDATE_NEEDS_NEWER_LIBC);
    case Unrunnable::NeedsAbsentLib:
      return read_file(UPDATE_NEEDS_ABSENT_LIBRARY);
    case Unrunnable::ForeignLoader:
      return read_file(UPDATE_FOREIGN_LOADER);
    case Unrunnable::SharedObject:
      return read_file(UPDATE_ABSENT_LIBRARY);
    case Unrunnable::PieExecutable:
      // This is the bare program, without the settings that release_program appends.
      return read_file(UPDATE_RELEASE_PROGRAM);
  }
  return "";
}

std::vector<TarEntry> release_entries(const std::string& version, const std::string& record,
                                      const std::string& signed_version) {
  // One program serves under both names. With version "2.0.0" and signed_version "1.0.0", the
  // program carries 2.0.0 while VERSION says 1.0.0, which gives a test a mismatched release.
  const std::string program = release_program(version, record);
  return {
      {"kestrav", TarEntry::File, program, "", 0755},
      {"kestrav-cli", TarEntry::File, program, "", 0755},
      {"kestrav-desktop.so", TarEntry::File, release_module()},
      {"VERSION", TarEntry::File, (signed_version.empty() ? version : signed_version) + "\n"},
  };
}

std::string release_archive(const std::string& version, const std::string& record,
                            const std::string& signed_version) {
  return make_tar(release_entries(version, record, signed_version));
}

std::string install_kestrav(const std::string& prefix) {
  // The build tree is the one the programs were built in.
  std::string build = fs::path(KESTRAV_BIN_DIR).parent_path().string();
  auto ran = platform::run({"cmake", "--install", build, "--prefix", prefix}, true);
  if (!ran || !platform::exited_successfully(ran->wait_status)) {
    throw std::runtime_error("cmake --install failed: " + (ran ? ran->output : ran.error()));
  }
  return prefix + "/lib/kestrav";
}

std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& signature) {
  // In nlohmann::json a braced list of pairs that each start with a string becomes an object, so
  // the nesting here mirrors the JSON.
  nlohmann::json feed{{"version", version},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  return feed.dump();
}

std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them, and a link to a directory would
    // otherwise be recorded as "<dir>". A directory that cannot be opened yields an empty map.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "<dir>";
    } else {
      tree[rel] = read_file(it->path().string());
    }
  }
  return tree;
}

namespace {

// The lines of `path`; none when it cannot be read.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_number(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<pid_t> recorded_pids(const std::string& record) {
  std::vector<pid_t> pids;
  for (const std::string& line : lines_of(record)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // "left 412" gives 412 and "412 415" gives both. Start lines, with pid, version and path, have
    // more than two words and are skipped.
    if (words.size() != 2 || !is_number(words[1])) continue;
    if (words[0] == "left") {
      pids.push_back(std::stoi(words[1]));
    } else if (is_number(words[0])) {
      pids.push_back(std::stoi(words[0]));
      pids.push_back(std::stoi(words[1]));
    }
  }
  return pids;
}

std::string recorded_home(const std::string& record) {
  for (const std::string& line : lines_of(record)) {
    // The first such line wins; 5 is the length of "HOME=".
    if (line.starts_with("HOME=")) return line.substr(5);
  }
  return "";
}

bool process_gone(pid_t pid) {
  std::string stat;
  try {
    stat = read_file(fmt::format("/proc/{}/stat", pid));
  } catch (const std::exception&) {
    return true;
  }
  // The name in parentheses may itself hold spaces or a ')', so the state letter is found from the
  // last one: in "412 (a) b) Z 1" it is Z, a zombie that its parent has yet to collect.
  return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
}

std::vector<std::string> staged_beside(const std::string& install) {
  // For "/opt/kestrav" the prefix is ".kestrav.update-", looked for in "/opt". Matches are
  // returned as paths including that parent directory.
  const std::string prefix = "." + fs::path(install).filename().string() + ".update-";
  std::vector<std::string> staged;
  for (auto& e : fs::directory_iterator(fs::path(install).parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) staged.push_back(e.path());
  }
  return staged;
}

}  // namespace kestrav_test
