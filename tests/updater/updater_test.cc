// The updater's parts and its attempts against an https feed on loopback
// with a test CA: versions and the feed, minisign signatures made by the
// minisign tool, safe unpacking, the swap into place, and the loop's log
// lines and timing.
#include "updater/updater.h"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app_config.h"
#include "logging/log.h"
#include "platform/net.h"
#include "platform/os_error.h"
#include "support/process.h"
#include "support/sockets.h"
#include "update_fixture.h"
#include "updater/updater_archive.h"

namespace kestrav_test {
namespace {

namespace fs = std::filesystem;
using app::SemVer;

TEST(SemVer, ParsesOnlyStrictVersions) {
  // Numeric parts fit an unsigned 64-bit integer: 18446744073709551615 is 2^64 - 1, the largest
  // one, and the list of refused texts below holds the same number plus one. A prerelease may hold
  // hyphens and a lone 0 (`0.3.7`), while `01` is refused for its leading zero.
  for (const char* good :
       {"0.0.0", "1.0.9", "10.20.30", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--",
        "1.0.0+build.5", "1.0.0-rc.1+build-7", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(SemVer::parse(good)) << good;
  }
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-",
                          "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0+a+b", "1.0.0-é", " 1.0.0",
                          "1.0.0 ", "18446744073709551616.0.0", "1.-1.0"}) {
    auto v = SemVer::parse(bad);
    // The assertion ends the test when a bad text parses, because reading `error()` of a result
    // that holds a value is undefined. The message quotes the input unchanged, with its spaces and
    // non-ASCII bytes.
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), fmt::format("invalid version `{}`", bad));
  }
}

TEST(SemVer, ComparesByPrecedence) {
  // Each lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.9",
                           "1.0.10",      "1.1.0",         "2.0.0"};
  // Compares neighbours, so the 12 versions give 11 pairs, and `i + 1 < size` keeps the second
  // index inside the array. Two pairs separate numeric from textual order: beta.2 comes before
  // beta.11 and 1.0.9 before 1.0.10, though as text "11" sorts before "2" and "10" before "9".
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    EXPECT_LT(a->compare(*b), 0) << ordered[i] << " < " << ordered[i + 1];
    // Both directions are checked, so a comparison that returned a negative number whatever its
    // arguments would not pass.
    EXPECT_GT(b->compare(*a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata after `+` has no part in precedence: two versions that differ there alone
  // compare as equal. An installed version is therefore not updated to another build of itself.
  EXPECT_EQ(SemVer::parse("1.0.9+a")->compare(*SemVer::parse("1.0.9+b")), 0);
}

TEST(Feed, ReadsTheVersionAndThisPlatformsEntry) {
  // The scheme is accepted in capitals and the url is handed on as written. The entry `other` has
  // an http url and no signature, yet the feed parses: just the entry of the platform asked for is
  // checked, so a mistake in another platform's entry does not stop this one.
  auto feed = app::parse_feed(
      R"({"version":"1.2.0","notes":"x","platforms":{"linux-x86_64":{"url":"HTTPS://h/a.tar.gz",)"
      R"("signature":"sig"},"other":{"url":"http://x"}}})",
      "linux-x86_64");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version_text, "1.2.0");
  ASSERT_TRUE(feed->entry);
  EXPECT_EQ(feed->entry->url, "HTTPS://h/a.tar.gz");
  EXPECT_EQ(feed->entry->signature, "sig");

  // A feed without this platform is well formed. The parser reports it as an empty `entry`, and
  // the attempt turns that into an error later, once it knows that the version is newer.
  auto elsewhere = app::parse_feed(R"({"version":"1.2.0","platforms":{}})", "linux-x86_64");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->entry);
}

// Each manifest breaks one rule, with the parts the parser needs before that point in order, so
// the expected message tells which check refused it. The platform asked for is `p`, which is why
// that name appears in the messages.
TEST(Feed, RefusesMalformedManifests) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"", "not JSON"},
      {R"({"version":"1.0.0",)", "not JSON"},
      {R"(["1.0.0"])", "not a JSON object"},
      {R"({"platforms":{}})", "`version` must be a string"},
      {R"({"version":1,"platforms":{}})", "`version` must be a string"},
      {R"({"version":"latest","platforms":{}})", "invalid version `latest`"},
      {R"({"version":"1.0.0"})", "`platforms` must be an object"},
      {R"({"version":"1.0.0","platforms":[]})", "`platforms` must be an object"},
      {R"({"version":"1.0.0","platforms":{"p":"x"}})", "`p` must be an object"},
      {R"({"version":"1.0.0","platforms":{"p":{"signature":"s"}}})", "`url` of p must be a string"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"https://h/a"}}})",
       "`signature` of p must be a string"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"https://h/a","signature":null}}})",
       "`signature` of p must be a string"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"http://h/a","signature":"s"}}})",
       "release url is not https: http://h/a"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"file:///a","signature":"s"}}})",
       "release url is not https: file:///a"},
  };
  for (const auto& c : cases) {
    auto feed = app::parse_feed(c.json, "p");
    ASSERT_FALSE(feed) << c.json;
    // The parser puts one prefix before every reason, and the updater's log lines rely on it to
    // show that the feed was at fault and not the archive.
    EXPECT_EQ(feed.error(), std::string("invalid update feed: ") + c.error) << c.json;
  }
}

// The members build on one another in declaration order: the key files are made in `dir_`, and
// `public_` is read from `key_`. Reordering them would use members before they are constructed.
// Destruction runs the other way, so the directory goes last.
class Signatures : public testing::Test {
 protected:
  TempDir dir_;
  SigningKey key_ = make_signing_key(dir_.path() + "/key");
  app::MinisignKey public_ = *app::MinisignKey::from_file_text(key_.public_file);
};

TEST_F(Signatures, BothMinisignFormatsVerify) {
  const std::string data = "release bytes\n";
  // Legacy signatures sign the data itself, the newer format signs a BLAKE2b-512 hash of it. The
  // parser tells them apart by the signature's algorithm field and records the result in
  // `prehashed`, which is therefore the opposite of `legacy` here.
  for (bool legacy : {false, true}) {
    auto sig = app::MinisignSignature::parse(key_.sign(data, legacy, "version 2.0.0"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version 2.0.0");
    EXPECT_TRUE(app::verify_minisign(data, *sig, public_)) << legacy;
  }
}

TEST_F(Signatures, TamperingIsRefused) {
  const std::string data = "release bytes\n";
  for (bool legacy : {false, true}) {
    std::string text = key_.sign(data, legacy, "version 2.0.0");
    auto sig = *app::MinisignSignature::parse(text);
    // Appending a byte and dropping the first one both change the signed message, so the signature
    // over the data fails in either format.
    EXPECT_EQ(app::verify_minisign(data + "x", sig, public_).error(),
              "signature verification failed");
    EXPECT_EQ(app::verify_minisign(data.substr(1), sig, public_).error(),
              "signature verification failed");
    // The trusted comment is covered by the second, global signature. Here the data and its own
    // signature are untouched, so the first check passes and the failure comes from the comment
    // check, with a message of its own.
    auto comment = sig;
    comment.trusted_comment = "version 9.9.9";
    EXPECT_EQ(app::verify_minisign(data, comment, public_).error(),
              "trusted comment verification failed");
    // The other format's message: a prehashed signature read as legacy.
    auto flipped = sig;
    // The signature bytes stay the same and only the way the message is formed changes: the hash
    // is checked where the data was signed, or the reverse. Verification has to fail both ways, so
    // a signature made for one format is not valid under the other.
    flipped.prehashed = !flipped.prehashed;
    EXPECT_EQ(app::verify_minisign(data, flipped, public_).error(),
              "signature verification failed");
  }
}

TEST_F(Signatures, AnotherKeysSignatureNamesBothKeys) {
  SigningKey other = make_signing_key(dir_.path() + "/other");
  auto other_public = *app::MinisignKey::from_file_text(other.public_file);
  auto sig = *app::MinisignSignature::parse(other.sign("data"));
  // minisign names its keys in the public-key file's comment.
  auto id_in_comment = [](const SigningKey& k) {
    // Takes the last word of the file's first line: everything up to the first line break, then
    // what follows the last space. The tool writes the key id there, so `key_id_text` is compared
    // with the tool's own spelling of it, byte order and letter case included.
    std::string comment = k.public_file.substr(0, k.public_file.find('\n'));
    return comment.substr(comment.rfind(' ') + 1);
  };
  EXPECT_EQ(app::key_id_text(other_public.key_id), id_in_comment(other));
  // The data is the very data that was signed, so the signature is good under the other key. The
  // ids are compared first, which gives a message naming both keys instead of a plain verification
  // failure.
  EXPECT_EQ(app::verify_minisign("data", sig, public_).error(),
            fmt::format("signature made with key {}, not with the updater's key {}",
                        id_in_comment(other), id_in_comment(key_)));
}

TEST(SignatureFiles, MalformedOnesAreRefused) {
  const std::string sig_line =
      "RUSMl6NiJ4CiFhdtNBZJq68m3M5a8dkSdd0GKeDF5CjGoRu1bpeiOpR48E7xEsHU9n1kYGXzRfpc6VYMZhJMwe6VmMy+"
      "MwiZxgs=";
  const std::string global =
      "/D9iitEzfAhOA5AQUlBN0lzQbAoECLVuVpS7fndwczaNrD2AtKlZWd3mNC64wJFwPJZnUbrfBHAcj6yLrWPrBw==";
  const std::string good =
      "untrusted comment: c\n" + sig_line + "\ntrusted comment: t\n" + global + "\n";
  // The untouched text has to parse first. Without this, the refusals below could come from the
  // sample itself and not from the one change made in each case. Parsing looks at structure alone:
  // no key and no data are involved in this test.
  ASSERT_TRUE(app::MinisignSignature::parse(good));
  // Windows line ends are read too.
  std::string crlf;
  // Turns each line break into a carriage return and a line break, leaving the other characters as
  // they are, so all four lines end the Windows way.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(app::MinisignSignature::parse(crlf));

  // The texts fail at successive lines of the format. Dropping four characters from the signature
  // line leaves valid base64 that is three bytes short, so its length is what refuses it. Dropping
  // two from the global signature leaves a group of four incomplete. Text after the fourth line is
  // refused too, instead of being ignored.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "no untrusted comment line"},
      {"comment: c\n" + sig_line + "\ntrusted comment: t\n" + global, "no untrusted comment line"},
      {"untrusted comment: c\n", "no signature line"},
      {"untrusted comment: c\nnot base64!\n", "the signature line is not a signature"},
      {"untrusted comment: c\n" + sig_line.substr(4) + "\n",
       "the signature line is not a signature"},
      // "EX" in front.
      {"untrusted comment: c\nRVi" + sig_line.substr(3) + "\ntrusted comment: t\n" + global,
       "unsupported signature algorithm"},
      {"untrusted comment: c\n" + sig_line + "\n" + global, "no trusted comment line"},
      {"untrusted comment: c\n" + sig_line + "\ntrusted comment: t\n", "no global signature line"},
      {"untrusted comment: c\n" + sig_line + "\ntrusted comment: t\n" + global.substr(2),
       "no global signature line"},
      {good + "more\n", "unexpected text after the global signature"},
  };
  for (const auto& c : cases) {
    auto sig = app::MinisignSignature::parse(c.text);
    ASSERT_FALSE(sig) << c.text;
    EXPECT_EQ(sig.error(), std::string("invalid signature: ") + c.error) << c.text;
  }
}

TEST(UpdaterKey, TheCompiledInKeyIsAMinisignPublicKeyFile) {
  // The setting is the whole public-key file, comment line included, encoded once more in base64.
  // It is decoded at run time, so a damaged constant would show up as a failing attempt and not as
  // a build error; this test finds it earlier.
  auto key = app::MinisignKey::from_base64_file(app_config::kUpdaterPubkey);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(app_config::kUpdaterPubkey.size(), 152u);
  // Three stages of failure: nothing at all, text that is not base64, and base64 that decodes to
  // something other than a key file. They share a prefix, so the log names the key setting
  // whichever stage refused it.
  for (const char* bad : {"", "!!!!", "aGVsbG8K" /* "hello\n" */}) {
    auto k = app::MinisignKey::from_base64_file(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_TRUE(k.error().starts_with("invalid updater public key: ")) << k.error();
  }
}

// Unpacking into `<dir>/out`, an empty directory beside which nothing may
// appear.
class Unpacking : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out()); }
  // The target lies two levels below the temporary directory, so an entry that climbs out still
  // lands where `tree_of(dir_.path())` sees it: `../evil` would become `deep/evil`. Tests compare
  // that wider tree before and after.
  std::string out() const { return dir_.path() + "/deep/out"; }
  TempDir dir_;
};

TEST_F(Unpacking, RegularFilesDirectoriesAndInsideLinksArrive) {
  // The leading `./` is dropped, so `./kestrav` arrives as `kestrav` and the entry `./` itself
  // adds nothing to the tree. `lib/up` climbs one level from `lib`, which is still inside. The
  // hard link follows its target in the archive because the target must exist when the link is
  // made.
  std::string tar = make_tar({
      {"./", TarEntry::Dir, "", "", 0755},
      {"./kestrav", TarEntry::File, "#!/bin/sh\n", "", 0755},
      {"lib", TarEntry::Dir, "", "", 0755},
      {"lib/data.txt", TarEntry::File, "data", "", 0600},
      {"lib/current", TarEntry::Symlink, "", "data.txt"},
      {"lib/up", TarEntry::Symlink, "", "../kestrav"},
      {"same", TarEntry::Hardlink, "", "lib/data.txt"},
  });
  ASSERT_TRUE(app::unpack_archive(tar, out()));
  EXPECT_EQ(tree_of(out()), (std::map<std::string, std::string>{{"kestrav", "#!/bin/sh\n"},
                                                                {"lib", "<dir>"},
                                                                {"lib/data.txt", "data"},
                                                                {"lib/current", "-> data.txt"},
                                                                {"lib/up", "-> ../kestrav"},
                                                                {"same", "data"}}));
  // `tree_of` shows names, contents and link targets but not modes, so the execute bit is read
  // separately. A release whose program lost it could not be started.
  struct stat st {};
  ASSERT_EQ(::stat((out() + "/kestrav").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Two names for one file, not a copy of its data: `lib/data.txt` and `same` share an inode.
  EXPECT_EQ(fs::hard_link_count(out() + "/same"), 2u);
}

// The checks follow where a link would lie, not just its text. In the last hard-link case, `../ok`
// is inside when read from `lib`, stays inside for the second name in `lib`, and leads out once a
// third name at the top refers to it, so a chain of hard links has to be followed to the symbolic
// link behind it.
TEST_F(Unpacking, EntriesLeavingTheTreeOrSpecialFilesRefuseTheWholeArchive) {
  struct Case {
    std::vector<TarEntry> entries;  // the last is the refused one
    const char* error;
  } cases[] = {
      {{{"/tmp/evil", TarEntry::File, "x"}}, "bad archive entry `/tmp/evil`: absolute path"},
      {{{"../evil", TarEntry::File, "x"}},
       "bad archive entry `../evil`: path leaves the installation"},
      {{{"lib/../../evil", TarEntry::File, "x"}},
       "bad archive entry `lib/../../evil`: path leaves the installation"},
      {{{"lib/x", TarEntry::Symlink, "", "/etc/passwd"}},
       "bad archive entry `lib/x`: symbolic link leaves the installation"},
      {{{"lib/x", TarEntry::Symlink, "", "../../evil"}},
       "bad archive entry `lib/x`: symbolic link leaves the installation"},
      {{{"x", TarEntry::Symlink, "", ".."}},
       "bad archive entry `x`: symbolic link leaves the installation"},
      // Climbing after descending could pass through another link.
      {{{"x", TarEntry::Symlink, "", "lib/../.."}},
       "bad archive entry `x`: symbolic link leaves the installation"},
      {{{"x", TarEntry::Hardlink, "", "../evil"}},
       "bad archive entry `x`: hard link leaves the installation"},
      {{{"x", TarEntry::Hardlink, "", "/etc/passwd"}},
       "bad archive entry `x`: hard link leaves the installation"},
      // The link is inside where it lies; a hard link to it at the top is
      // the same link read from the top, which leads out.
      {{{"lib/deeper", TarEntry::Dir, "", "", 0755},
        {"lib/deeper/up", TarEntry::Symlink, "", "../.."},
        {"esc", TarEntry::Hardlink, "", "lib/deeper/up"}},
       "bad archive entry `esc`: hard link leaves the installation"},
      {{{"lib/up", TarEntry::Symlink, "", "../ok"},
        {"lib/esc", TarEntry::Hardlink, "", "lib/up"},
        {"esc", TarEntry::Hardlink, "", "lib/esc"}},
       "bad archive entry `esc`: hard link leaves the installation"},
      {{{"null", TarEntry::CharDevice}}, "bad archive entry `null`: device, pipe or socket"},
      {{{"pipe", TarEntry::Fifo}}, "bad archive entry `pipe`: device, pipe or socket"},
      // The installation's marker lists names one a line.
      {{{"two\nlines", TarEntry::File, "x"}},
       "bad archive entry `two\nlines`: control character in the name"},
  };
  // Taken once with `out()` empty. Each round returns to this state, so anything extra found later
  // was written outside the target directory.
  const auto before = tree_of(dir_.path());
  for (const auto& c : cases) {
    // Every archive begins with a directory and a file that are fine, so links have something
    // inside to name and the refusal happens part way through. The harmless entry `after` comes
    // last: its absence shows that unpacking stopped at the bad entry instead of skipping it.
    std::vector<TarEntry> entries{{"lib", TarEntry::Dir, "", "", 0755},
                                  {"lib/ok", TarEntry::File, "ok"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    entries.push_back({"after", TarEntry::File, "x"});
    auto unpacked = app::unpack_archive(make_tar(entries), out());
    // Yields the word "unpacked" on success, so a wrongly accepted archive fails with a readable
    // message and `error()` is not read from a result that has none.
    EXPECT_EQ(unpacked ? "unpacked" : unpacked.error(), c.error);
    EXPECT_FALSE(fs::exists(out() + "/after")) << c.error;
    // Entries before the refused one may already have been written, so the target is emptied
    // before the comparison. What the comparison then covers is everything beside the target, and
    // the next case starts from an empty directory.
    fs::remove_all(out());
    fs::create_directories(out());
    EXPECT_EQ(tree_of(dir_.path()), before) << c.error;
  }
}

TEST_F(Unpacking, AHardLinkToALinkIsJudgedWhereItIsPlaced) {
  std::string tar = make_tar({
      {"lib", TarEntry::Dir, "", "", 0755},
      {"lib/data.txt", TarEntry::File, "data"},
      {"lib/current", TarEntry::Symlink, "", "data.txt"},
      {"lib/also", TarEntry::Hardlink, "", "lib/current"},
      // Read from the top the same text names a file at the top: inside.
      {"top", TarEntry::Hardlink, "", "lib/current"},
  });
  ASSERT_TRUE(app::unpack_archive(tar, out()));
  // A hard link to a symbolic link is that link under another name, not a link to the file it
  // points at. Its text is unchanged and is read from the new place, which for `lib/also` is the
  // same directory.
  EXPECT_EQ(fs::read_symlink(out() + "/lib/also"), "data.txt");
  EXPECT_EQ(read_file(out() + "/lib/also"), "data");
  // At the top, `data.txt` names a file that this archive does not hold, so the link dangles. That
  // is accepted: the rule is that a link stays inside, not that its target exists.
  EXPECT_EQ(fs::read_symlink(out() + "/top"), "data.txt");
}

TEST_F(Unpacking, WhatAnArchiveMayUnpackToIsBounded) {
  // 64 MiB of zeros compress to a few dozen KiB.
  const std::string zeros(64 << 20, '\0');
  std::vector<TarEntry> many;
  // Eleven one-byte files, f0 to f10, one more than the bound of 10 used below.
  for (int i = 0; i < 11; ++i) many.push_back({fmt::format("f{}", i), TarEntry::File, "x"});
  // The byte bound counts what comes out, not the archive's size: 16 << 20 is 16777216 bytes,
  // against a file of 64 << 20, or 67108864. The case with `.` as a file matters because its data
  // has to be read past even though nothing is placed, so it counts as well.
  struct Case {
    std::string archive;
    app::UnpackLimits limits;
    std::string error;
  } cases[] = {
      {make_tar({{"small", TarEntry::File, "x"}, {"bomb", TarEntry::File, zeros}}),
       {uint64_t{16} << 20, 100},
       "update archive unpacks to more than 16777216 bytes"},
      // The tree's top is not placed, but its data is read all the same.
      {make_tar({{".", TarEntry::File, zeros}, {"small", TarEntry::File, "x"}}),
       {uint64_t{16} << 20, 100},
       "update archive unpacks to more than 16777216 bytes"},
      {make_tar(many), {1 << 20, 10}, "update archive holds more than 10 entries"},
  };
  for (const auto& c : cases) {
    auto unpacked = app::unpack_archive(c.archive, out(), c.limits);
    ASSERT_FALSE(unpacked) << c.error;
    EXPECT_EQ(unpacked.error(), c.error);
    // Refused before the entry that would pass the bound is written.
    EXPECT_FALSE(fs::exists(out() + "/bomb"));
    // f10 is the eleventh entry and thus the one that passes the count. The names that a given
    // case does not use are absent anyway, so both checks can run for all three cases.
    EXPECT_FALSE(fs::exists(out() + "/f10"));
    fs::remove_all(out());
    fs::create_directories(out());
  }
  // At the bounds exactly, all arrives.
  many.pop_back();
  // With f10 taken off, ten files of one byte remain: 10 bytes and 10 entries against limits of 10
  // and 10. Both bounds are inclusive, so a comparison that is off by one would fail here.
  EXPECT_TRUE(app::unpack_archive(make_tar(many), out(), {10, 10}));
}

TEST_F(Unpacking, TruncatedOrForeignBytesAreRefused) {
  // Bytes that do not compress, so that half the archive is half the file.
  std::string noise;
  uint32_t x = 1;
  // A linear congruential generator in unsigned arithmetic, which wraps at 2^32 by definition, so
  // each run gives the same bytes. The top byte is taken because the low bits of such a generator
  // repeat after short periods. From 1 the first step gives 1103527590, whose top byte is 65.
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string tar = make_tar({{"big", TarEntry::File, noise}});
  // Half of the archive ends inside the single file's data, so the names and the start of the
  // contents read well and the failure comes late. The other text fails at once, as no known
  // format.
  for (const std::string& bytes : {tar.substr(0, tar.size() / 2), std::string("not an archive")}) {
    EXPECT_FALSE(app::unpack_archive(bytes, out()));
  }
}

// A Kestrav installation as `cmake --install` makes it: its files and the
// marker that lists them.
void make_installation(const std::string& dir, const std::map<std::string, std::string>& files) {
  // The marker has a fixed first line and then one name a line, in the map's sorted order. It does
  // not list itself, and the updater accepts that. Files listed here are the ones an update may
  // replace; anything else in the directory makes it refuse.
  fs::create_directories(dir);
  std::string marker = "Kestrav installation\n";
  for (const auto& [name, contents] : files) {
    write_file(dir + "/" + name, contents);
    marker += name + "\n";
  }
  write_file(dir + "/kestrav-installation", marker);
}

class Installing : public testing::Test {
 protected:
  // The mode 0750 differs from the usual default, so a test can tell a mode carried over from the
  // old directory from one that the new directory got by itself.
  void SetUp() override {
    make_installation(install(), {{"kestrav", "old program"}, {"kestrav-cli", "old launcher"}});
    ::chmod(install().c_str(), 0750);
  }
  std::string install() const { return dir_.path() + "/opt/kestrav"; }
  // A release's program that runs here, as `version`.
  std::string program(const std::string& version) const {
    // The installer runs the program before the swap, so plain text would not do here. Its record
    // file lies beside `opt`, outside the installation. Tests also compare installed bytes with
    // this result, which relies on the same version giving the same bytes.
    return release_program(version, dir_.path() + "/ran");
  }
  // Installs a release of `version` while a file system is mounted in the
  // installation, so that the old tree cannot be removed once swapped out:
  // the outcome, and where the old tree was left (unmounted again).
  std::pair<tl::expected<void, std::string>, std::string> install_while_the_old_tree_is_mounted_on(
      const std::string& version) {
    const std::string mounted = install() + "/data";
    fs::create_directories(mounted);
    // The mount point has to be listed, or the installation would be refused for holding something
    // that is not Kestrav's and the swap would not be reached.
    write_file(install() + "/kestrav-installation",
               "Kestrav installation\ndata\nkestrav\nkestrav-cli\n");
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0) {
      // An empty path tells the caller that there is no old tree to look at; the callers assert on
      // it before using it. Mounting needs the right to do so in the current mount namespace.
      return {tl::unexpected("cannot mount: " + platform::last_os_error()), ""};
    }
    auto installed =
        app::install_archive(make_tar({{"kestrav", TarEntry::File, program(version), "", 0755},
                                       {"VERSION", TarEntry::File, version + "\n"}}),
                             install(), "kestrav", version);
    // The old tree is found by its name beside the installation. The mount has moved along with
    // the renamed directory, so it now lies at `data` under that new name and no longer under
    // `install()`.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir_.path() + "/opt")) {
      if (e.path().filename().string().starts_with(".kestrav.update-")) left.push_back(e.path());
    }
    // No single leftover means that the swap did not go as planned, so the mount is taken to be
    // still at its first place and is detached there. Without that the temporary directory could
    // not be removed.
    if (left.size() != 1) {
      ::umount2(mounted.c_str(), MNT_DETACH);
      return {installed, ""};
    }
    ::umount2((left[0] + "/data").c_str(), MNT_DETACH);
    return {installed, left[0]};
  }
  TempDir dir_;
};

TEST_F(Installing, TheNewTreeTakesTheOldOnesPlaceAndModeAndIsAnInstallationItself) {
  ASSERT_TRUE(
      app::install_archive(make_tar({{"kestrav", TarEntry::File, program("2.0.0"), "", 0755},
                                     {"share", TarEntry::Dir, "", "", 0755},
                                     {"share/notes", TarEntry::File, "n"},
                                     {"VERSION", TarEntry::File, "2.0.0\n"}}),
                           install() + "/", "kestrav", "2.0.0"));
  // The new marker is written from what the archive held: files and directories, sorted by bytes,
  // so `VERSION` in capitals comes first. The old `kestrav-cli` is gone, because the tree is
  // replaced as a whole and not merged.
  EXPECT_EQ(tree_of(install()),
            (std::map<std::string, std::string>{
                {"kestrav", program("2.0.0")},
                {"share", "<dir>"},
                {"share/notes", "n"},
                {"VERSION", "2.0.0\n"},
                {"kestrav-installation",
                 "Kestrav installation\nVERSION\nkestrav\nshare\nshare/notes\n"}}));
  // The mode comes from the replaced directory, not from the archive or the umask, so whoever
  // could enter the installation before still can.
  EXPECT_EQ(fs::status(install()).permissions(), fs::perms(0750));
  // Nothing is left beside it.
  EXPECT_EQ(tree_of(dir_.path() + "/opt").size(), 6u);

  // The next release replaces it in turn.
  ASSERT_TRUE(
      app::install_archive(make_tar({{"kestrav", TarEntry::File, program("2.1.0"), "", 0755},
                                     {"VERSION", TarEntry::File, "2.1.0"}}),
                           install(), "kestrav", "2.1.0"));
  EXPECT_EQ(read_file(install() + "/kestrav"), program("2.1.0"));
  // Four entries: the directory `kestrav`, the program, `VERSION` and the marker. `share` from the
  // release before has gone, and this `VERSION` had no line break at its end, which is accepted.
  // The marker written by the first update is thus good enough for the second.
  EXPECT_EQ(tree_of(dir_.path() + "/opt").size(), 4u);
}

TEST_F(Installing, AFailureLeavesTheInstallationAsItWas) {
  // In most cases the program is just "x", which could not run, and still the message is about
  // `VERSION`: the version is judged before the program is. `VERSION` has to be a regular file, so
  // a directory or a link of that name counts as missing. A prerelease of the expected version is
  // a different version.
  struct Case {
    std::string archive;
    std::string error;
  } cases[] = {
      {make_tar({{"kestrav-cli", TarEntry::File, "x"}, {"VERSION", TarEntry::File, "2.0.0"}}),
       "update archive holds no `kestrav`"},
      {make_tar({{"kestrav", TarEntry::Dir}, {"VERSION", TarEntry::File, "2.0.0"}}),
       "update archive holds no `kestrav`"},
      {make_tar({{"kestrav", TarEntry::File, "x"}, {"../kestrav-evil", TarEntry::File, "x"}}),
       "bad archive entry `../kestrav-evil`: path leaves the installation"},
      {make_tar({{"kestrav", TarEntry::File, "x"}}), "update archive holds no `VERSION`"},
      {make_tar({{"kestrav", TarEntry::File, "x"}, {"VERSION", TarEntry::Dir}}),
       "update archive holds no `VERSION`"},
      {make_tar({{"kestrav", TarEntry::File, "x"}, {"VERSION", TarEntry::Symlink, "", "kestrav"}}),
       "update archive holds no `VERSION`"},
      {make_tar({{"kestrav", TarEntry::File, "x"}, {"VERSION", TarEntry::File, "latest\n"}}),
       "update archive's `VERSION` holds no version"},
      {make_tar({{"kestrav", TarEntry::File, "x"}, {"VERSION", TarEntry::File, "0.0.1\n"}}),
       "update archive is version 0.0.1, not 2.0.0"},
      {make_tar({{"kestrav", TarEntry::File, "x"}, {"VERSION", TarEntry::File, "2.0.0-rc.1"}}),
       "update archive is version 2.0.0-rc.1, not 2.0.0"},
  };
  // The whole temporary directory is compared, so a staged tree left beside the installation would
  // count as a change as well as an edit inside it.
  const auto before = tree_of(dir_.path());
  for (const auto& c : cases) {
    auto installed = app::install_archive(c.archive, install(), "kestrav", "2.0.0");
    ASSERT_FALSE(installed) << c.error;
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(tree_of(dir_.path()), before) << c.error;
  }
  // Build metadata does not count.
  EXPECT_TRUE(
      app::install_archive(make_tar({{"kestrav", TarEntry::File, program("2.0.0+b7"), "", 0755},
                                     {"VERSION", TarEntry::File, "2.0.0+b7\n"}}),
                           install(), "kestrav", "2.0.0"));
}

// A release for another machine would be swapped in and leave an
// installation that no longer starts: its programs must be what the running
// program is, by its own ELF header.
TEST_F(Installing, ProgramsThatDoNotRunHereAreRefused) {
  // The sample header is what this machine accepts. Each variant spoils one property of a copy, so
  // a refusal can be traced to that property alone.
  const std::string here = elf_file("");
  auto patched = [&](size_t at, char value) {
    std::string header = here;
    header[at] = value;
    return header;
  };
  // A program that passes every check, put first in the cases about the launcher and the module,
  // so that the refusal is about the second file.
  const TarEntry runs{"kestrav", TarEntry::File, program("2.0.0"), "", 0755};
  const std::string foreign = "update archive's `kestrav` is not a program for this machine";
  // Offset 16 is the ELF type field, right after the 16 identification bytes. The text cut to 19
  // bytes ends inside the machine field, which takes bytes 18 and 19, so the header cannot be
  // judged and is refused. A script is refused as well, even though a shell could run it.
  struct Case {
    std::vector<TarEntry> entries;  // beside VERSION
    std::string error;
  } cases[] = {
      {{{"kestrav", TarEntry::File, elf_file("", true), "", 0755}}, foreign},
      {{{"kestrav", TarEntry::File, patched(EI_CLASS, ELFCLASS32), "", 0755}}, foreign},
      {{{"kestrav", TarEntry::File, patched(EI_DATA, ELFDATA2MSB), "", 0755}}, foreign},
      {{{"kestrav", TarEntry::File, patched(16, ET_REL), "", 0755}}, foreign},  // an object file
      {{{"kestrav", TarEntry::File, here.substr(0, 19), "", 0755}}, foreign},
      {{{"kestrav", TarEntry::File, "#!/bin/sh\necho new\n", "", 0755}}, foreign},
      {{{"kestrav", TarEntry::File, here, "", 0644}},
       "update archive's `kestrav` is not executable"},
      {{runs, {"kestrav-cli", TarEntry::File, elf_file("", true), "", 0755}},
       "update archive's `kestrav-cli` is not a program for this machine"},
      {{runs, {"kestrav-cli", TarEntry::Dir, "", "", 0755}},
       "update archive's `kestrav-cli` is not a program for this machine"},
      {{runs, {"kestrav-cli", TarEntry::File, here, "", 0644}},
       "update archive's `kestrav-cli` is not executable"},
      {{runs, {"kestrav-desktop.so", TarEntry::File, elf_file("", true)}},
       "update archive's `kestrav-desktop.so` is not a program for this machine"},
      {{runs, {"kestrav-desktop.so", TarEntry::File, "module"}},
       "update archive's `kestrav-desktop.so` is not a program for this machine"},
  };
  const auto before = tree_of(dir_.path());
  // Not a const reference, because `VERSION` is appended to the case's own entries. It is the
  // right version throughout, so the version check passes and the program check decides.
  for (auto& c : cases) {
    c.entries.push_back({"VERSION", TarEntry::File, "2.0.0\n"});
    auto installed = app::install_archive(make_tar(c.entries), install(), "kestrav", "2.0.0");
    EXPECT_EQ(installed ? "installed" : installed.error(), c.error);
    EXPECT_EQ(tree_of(dir_.path()), before) << c.error;
  }
  // Programs for this machine are installed; the module is loaded, not run.
  ASSERT_TRUE(app::install_archive(
      make_tar({runs,
                {"kestrav-cli", TarEntry::File, program("2.0.0"), "", 0755},
                {"kestrav-desktop.so", TarEntry::File, release_module(), "", 0644},
                {"VERSION", TarEntry::File, "2.0.0\n"}}),
      install(), "kestrav", "2.0.0"));
  // The module was packed with mode 0644 and is accepted: the execute bit is demanded of the two
  // programs, not of a library that is loaded.
  EXPECT_EQ(read_file(install() + "/VERSION"), "2.0.0\n");
}

// The old tree is removed once the new one has taken its place. When that
// fails (here a file system is mounted in it), the update says so and where
// the old tree lies, instead of claiming success.
TEST_F(Installing, AnOldTreeThatCannotBeRemovedIsReported) {
  auto [installed, left] = install_while_the_old_tree_is_mounted_on("2.0.0");
  // An empty path means that the set-up failed or that no old tree was left, and then the message
  // holds the reason.
  ASSERT_FALSE(left.empty()) << (installed ? "installed" : installed.error());
  EXPECT_EQ(installed ? "installed" : installed.error(),
            "installed, but cannot remove the old installation " + left +
                ": Device or resource busy (os error 16)");
  // The attempt returns an error although the new release is in place. Callers must not read an
  // error as "nothing has changed": this one comes after the swap.
  EXPECT_EQ(read_file(install() + "/VERSION"), "2.0.0\n");
}

// Such a tree, and any other that an attempt could not remove, keeps its
// marker and is removed by the next attempt; a directory that only looks
// like one, by its name or its contents, stays as it is, and so does the
// tree of an attempt under way, which holds it locked.
TEST_F(Installing, WhatEarlierAttemptsLeftIsRemovedByALaterOne) {
  auto [installed, left] = install_while_the_old_tree_is_mounted_on("2.0.0");
  ASSERT_FALSE(left.empty()) << (installed ? "installed" : installed.error());
  // The marker is what lets a later attempt recognise the tree as its own, so it has to survive a
  // removal that fails part way.
  EXPECT_TRUE(read_file(left + "/kestrav-installation").starts_with("Kestrav installation\n"));
  const std::string opt = dir_.path() + "/opt";
  // Left part way through removing an unpacked release.
  fs::create_directories(opt + "/.kestrav.update-Xy12Zw/lib");
  write_file(opt + "/.kestrav.update-Xy12Zw/lib/part", "x");
  // This marker lists nothing although `lib/part` exists, and the tree is still removed. For a
  // leftover, the first line of the marker decides, not whether its list matches the contents.
  write_file(opt + "/.kestrav.update-Xy12Zw/kestrav-installation", "Kestrav installation\n");

  const std::string marker = "Kestrav installation\nkestrav\n";
  // Makes a directory whose contents would pass for a leftover. Used with a name that is slightly
  // off, it shows that the contents alone are not enough.
  auto marked = [&](const std::string& dir) {
    fs::create_directories(dir);
    write_file(dir + "/kestrav", "someone's");
    write_file(dir + "/kestrav-installation", marker);
  };
  // The target of the two symbolic links below. Its contents look like a leftover too, so
  // following a link from `opt` would remove something that lies elsewhere.
  marked(dir_.path() + "/elsewhere");
  // The trees of attempts under way, which hold them locked.
  std::vector<platform::Fd> live;
  auto live_attempts = [&](const std::string& d) {
    marked(d);
    // The lock belongs to this open descriptor, which `live` keeps until the test ends; closing it
    // would release the lock and make the tree look abandoned. A `flock` taken through another
    // open of the directory conflicts even within one process, so the installer sees the tree as
    // in use.
    live.emplace_back(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(live.back().get(), LOCK_EX | LOCK_NB), 0) << platform::last_os_error();
  };
  // The name has to be `.kestrav.update-` and exactly six letters or digits: `abc` is too short,
  // `abcdefg` too long, and `Ab_2Cd` has an underscore. The first five have a fitting name but the
  // wrong thing behind it: no marker, a foreign marker, a linked marker, a linked directory and a
  // plain file. The last fits in both and is spared for its lock alone.
  struct LookAlike {
    const char* name;
    std::function<void(const std::string&)> make;
  } look_alikes[] = {
      {".kestrav.update-Ab12Cd",
       [](const std::string& d) {
         fs::create_directories(d);
         write_file(d + "/notes", "mine");
       }},
      {".kestrav.update-Zz99zz",
       [](const std::string& d) {
         fs::create_directories(d);
         write_file(d + "/kestrav-installation", "Someone's installation\nkestrav\n");
       }},
      {".kestrav.update-Qq11qq",
       [&](const std::string& d) {
         fs::create_directories(d);
         fs::create_symlink(dir_.path() + "/elsewhere/kestrav-installation",
                            d + "/kestrav-installation");
       }},
      {".kestrav.update-Ln00ln",
       [&](const std::string& d) { fs::create_directory_symlink(dir_.path() + "/elsewhere", d); }},
      {".kestrav.update-Fi1e00", [&](const std::string& d) { write_file(d, marker); }},
      {".kestrav.update-abc", marked},
      {".kestrav.update-abcdefg", marked},
      {".kestrav.update-Ab_2Cd", marked},
      {".kestrav.updates-Ab12C", marked},
      {".other.update-Ab12Cd", marked},
      {"kestrav.update-Ab12Cd", marked},
      {".kestrav.update-Lv1ive", live_attempts},
  };
  std::set<std::string> names;
  for (const auto& l : look_alikes) {
    l.make(opt + "/" + l.name);
    names.insert(l.name);
  }
  auto look_alikes_now = [&] {
    std::map<std::string, std::string> found;
    for (const auto& [path, contents] : tree_of(opt)) {
      // Compares the first part of the path, so files inside a look-alike count with it. For an
      // entry at the top `find` returns npos and `substr` takes the whole path.
      if (names.contains(path.substr(0, path.find('/')))) found[path] = contents;
    }
    return found;
  };
  const auto before = look_alikes_now();
  const auto elsewhere = tree_of(dir_.path() + "/elsewhere");

  ASSERT_TRUE(
      app::install_archive(make_tar({{"kestrav", TarEntry::File, program("2.1.0"), "", 0755},
                                     {"VERSION", TarEntry::File, "2.1.0\n"}}),
                           install(), "kestrav", "2.1.0"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(opt + "/.kestrav.update-Xy12Zw"));
  EXPECT_EQ(look_alikes_now(), before);
  EXPECT_EQ(tree_of(dir_.path() + "/elsewhere"), elsewhere);
  EXPECT_EQ(read_file(install() + "/VERSION"), "2.1.0\n");
  // Beside the installation: the look-alikes alone.
  std::set<std::string> beside;
  for (auto& e : fs::directory_iterator(opt)) beside.insert(e.path().filename().string());
  // Added only now, because `look_alikes_now` reads `names` by reference: with the installation
  // among them, the comparison above would have failed on the update itself.
  names.insert("kestrav");
  EXPECT_EQ(beside, names);
}

// Two instances of one user, in two sessions each with its own bus, may
// update one installation at once. While the first attempt's release is
// staged beside the installation and being tried, a second attempt gives up
// and leaves that tree alone, instead of sweeping it away as a leftover; the
// first then goes through.
TEST_F(Installing, ASecondAttemptLeavesTheFirstOnesStagedTreeAlone) {
  const std::string record = dir_.path() + "/ran";
  auto archive = [&](const std::string& version, const std::string& behaviour) {
    return make_tar(
        {{"kestrav", TarEntry::File, release_program(version, record, behaviour), "", 0755},
         {"VERSION", TarEntry::File, version + "\n"}});
  };
  // Starts as an error, so the check at the end cannot pass unless the thread has stored a real
  // result.
  tl::expected<void, std::string> first = tl::unexpected(std::string("not done"));
  std::thread attempt([&] {
    // The trial is given 60 seconds because the program waits for the file `.go`, and the second
    // attempt has to fit into that time. `first` is written by the thread and read after the join,
    // so it needs no lock.
    first = app::install_archive(archive("2.0.0", "wait"), install(), "kestrav", "2.0.0", {},
                                 {std::chrono::seconds(60)});
  });
  // The first attempt's trial waits until the second one has been made.
  auto let_the_first_go_on = [&] {
    // Can be called twice: once in the test's normal course and again at the end of the scope.
    // After the join the thread is no longer joinable and the second call does nothing.
    if (!attempt.joinable()) return;
    write_file(record + ".go", "");
    attempt.join();
  };
  // A failing assertion returns from the test at once, and destroying a thread that can still be
  // joined ends the whole process. This guard is declared after the thread, so it runs first and
  // lets it finish on each way out.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } at_end{let_the_first_go_on};
  // The record file appears when the tried program writes that it is waiting. By then the release
  // is unpacked and the trial has begun, so the staged tree no longer changes by itself and can be
  // compared.
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 30s));
  const auto staged = staged_beside(install());
  ASSERT_EQ(staged.size(), 1u);
  const auto staged_tree = tree_of(staged[0]);
  // Compared inside `EXPECT_TRUE`, so a mismatch does not print the bytes of a whole program.
  EXPECT_TRUE(staged_tree.at("kestrav") == release_program("2.0.0", record, "wait"));

  auto second = app::install_archive(archive("2.1.0", ""), install(), "kestrav", "2.1.0");
  EXPECT_EQ(second ? "installed" : second.error(),
            "another update of " + install() + " is under way");
  EXPECT_TRUE(tree_of(staged[0]) == staged_tree) << "the first attempt's tree was touched";
  EXPECT_TRUE(read_file(install() + "/kestrav") == "old program") << "the installation changed";

  let_the_first_go_on();
  // The second attempt's refusal must not have disturbed the first: it still swaps in its own
  // release and cleans up its staged tree.
  EXPECT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(install() + "/VERSION"), "2.0.0\n");
  EXPECT_EQ(staged_beside(install()), std::vector<std::string>{});
}

TEST_F(Installing, OnlyADirectoryOfKestravsOwnIsReplaced) {
  const std::string not_ours = install() + " is not a Kestrav installation made by cmake --install";
  // Each change is applied to a fresh installation. A marker without its first line, or one that
  // is a symbolic link to a good marker, counts as none. `kestrav-cli.d` begins with a listed name
  // but is not listed itself, so names are compared whole.
  struct Case {
    std::function<void()> change;
    std::string error;
  } cases[] = {
      {[&] { fs::remove(install() + "/kestrav-installation"); }, not_ours},
      {[&] { write_file(install() + "/kestrav-installation", "kestrav\nkestrav-cli\n"); },
       not_ours},
      {[&] {
         fs::rename(install() + "/kestrav-installation", dir_.path() + "/marker");
         fs::create_symlink(dir_.path() + "/marker", install() + "/kestrav-installation");
       },
       not_ours},
      {[&] { write_file(install() + "/stranger-tool", "someone else's"); },
       install() + " holds stranger-tool, which is not Kestrav's"},
      {[&] {
         fs::create_directories(install() + "/kestrav-cli.d");
         write_file(install() + "/kestrav-cli.d/notes", "mine");
       },
       install() + " holds kestrav-cli.d, which is not Kestrav's"},
  };
  // This program could not run here, and yet the errors concern the directory: whether the
  // installation may be replaced is settled before the release is tried.
  const std::string archive = make_tar(
      {{"kestrav", TarEntry::File, "new program", "", 0755}, {"VERSION", TarEntry::File, "2.0.0"}});
  for (const auto& c : cases) {
    // Rebuilds everything, since the changes would otherwise add up from case to case. The
    // snapshot is taken after the change, so it shows that the refusal leaves the odd file in
    // place too.
    fs::remove_all(dir_.path());
    SetUp();
    c.change();
    const auto before = tree_of(dir_.path());
    auto installed = app::install_archive(archive, install(), "kestrav", "2.0.0");
    ASSERT_FALSE(installed) << c.error;
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(tree_of(dir_.path()), before) << c.error;
  }
}

// The installation on a small file system of its own (a tmpfs in this
// test's mount namespace) that the update fills.
class FullDisk : public Installing {
 protected:
  // A file system of 1 MiB makes the lack of space real and repeatable. It is mounted below the
  // temporary directory, and the installation lies on it, because the new tree is staged beside
  // the old one and both must share one file system for the rename.
  void SetUp() override {
    fs::create_directories(disk());
    ASSERT_EQ(::mount("tmpfs", disk().c_str(), "tmpfs", 0, "size=1m"), 0)
        << platform::last_os_error();
    make_installation(install(),
                      {{"kestrav", "#!/bin/sh\necho old\n"}, {"kestrav-cli", "old launcher"}});
  }
  // Runs before the members are destroyed, so the mount is gone when the temporary directory is
  // removed.
  void TearDown() override { ::umount2(disk().c_str(), MNT_DETACH); }
  std::string disk() const { return dir_.path() + "/disk"; }
  // Hides the base class's function without overriding it. Tests of this class get the path on the
  // small disk, while helpers inherited from `Installing` that call `install()` would still use
  // the path under `opt`.
  std::string install() const { return disk() + "/kestrav"; }
  uint64_t free_bytes() const {
    struct statvfs st {};
    ::statvfs(disk().c_str(), &st);
    // The available blocks are counted in units of `f_frsize`; the widening to 64 bits comes
    // before the multiplication, so the product cannot overflow a narrower type.
    return uint64_t{st.f_bavail} * st.f_frsize;
  }
};

TEST_F(FullDisk, AnUpdateThatDoesNotFitLeavesTheInstallationByteForByte) {
  // Bytes that do not compress: the archive is small, its contents are not.
  std::string noise;
  uint32_t x = 7;
  // 2 << 20 is 2097152 bytes, twice the size of the disk, so the file cannot fit however little
  // else is stored there.
  for (int i = 0; i < (2 << 20); ++i)
    noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      // The program itself does not fit.
      {{{"VERSION", TarEntry::File, "2.0.0\n"}, {"kestrav", TarEntry::File, noise, "", 0755}},
       "cannot unpack `kestrav`: No space left on device (os error 28)"},
      // The program fits; the disk fills later.
      {{{"kestrav", TarEntry::File, "#!/bin/sh\necho new\n", "", 0755},
        {"VERSION", TarEntry::File, "2.0.0\n"},
        {"kestrav-desktop.so", TarEntry::File, noise}},
       "cannot unpack `kestrav-desktop.so`: No space left on device (os error 28)"},
  };
  const auto before = tree_of(disk());
  // Free space is compared as well as the tree, because space can be lost without a visible file,
  // for instance to a deleted file that is still open.
  const uint64_t free = free_bytes();
  for (const auto& c : cases) {
    // The unpacking itself fails, at the write that did not fit.
    const std::string out = disk() + "/out";
    fs::create_directories(out);
    auto unpacked = app::unpack_archive(make_tar(c.entries), out);
    ASSERT_FALSE(unpacked) << c.error;
    EXPECT_EQ(unpacked.error(), c.error);
    // Gives the space back before the second half of the case. Otherwise the installation would
    // start on a full disk and could fail at an earlier entry than the one expected.
    fs::remove_all(out);

    // The same message as from unpacking alone: the installer passes the error on unchanged.
    // Neither the noise nor the script is a program for this machine, so the lack of space is met
    // before the programs are judged.
    auto installed = app::install_archive(make_tar(c.entries), install(), "kestrav", "2.0.0");
    ASSERT_FALSE(installed) << c.error;
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(tree_of(disk()), before) << c.error;
    EXPECT_EQ(free_bytes(), free) << c.error;
  }
  // What fits is installed on the same disk.
  ASSERT_TRUE(
      app::install_archive(make_tar({{"kestrav", TarEntry::File, program("2.0.0"), "", 0755},
                                     {"VERSION", TarEntry::File, "2.0.0"}}),
                           install(), "kestrav", "2.0.0"));
  EXPECT_EQ(read_file(install() + "/kestrav"), program("2.0.0"));
}

// Attempts against the feed: the real HTTP client over TLS, a key pair of
// the test's own, and a restart that only records where it would go.
class UpdateAttempt : public testing::Test {
 protected:
  void SetUp() override {
    make_installation(install_, {{"kestrav", "1.0.9 program"}, {"kestrav-cli", "1.0.9 launcher"}});
    // Sends the log to a file in this test's directory, which `warnings()` reads back. `TearDown`
    // takes the setting away again, so later tests do not write to a directory that no longer
    // exists.
    logging::set_log_file(log_);
  }
  void TearDown() override { logging::set_log_file(std::nullopt); }

  app::UpdaterSettings settings() {
    app::UpdaterSettings s;
    s.feed_url = server_.url("/releases/kestrav/latest.json");
    s.pubkey = key_.pubkey_base64();
    s.current_version = "1.0.9";
    s.platform = "linux-x86_64";
    s.executable = install_ + "/kestrav";
    s.ca_file = server_.ca_file();
    // A real restart would replace the test process. This one notes the path and returns a text,
    // which the updater treats as the reason why the restart failed. An update that went through
    // therefore ends here with the error `cannot restart: (test)`, and an attempt that returns
    // without an error is one that found nothing to do.
    s.restart = [this](const std::string& exe) {
      restarted_ = exe;
      return std::string("(test)");
    };
    return s;
  }
  // A feed offering `version` with the archive at /r.tar.gz and `signature`.
  void offer(const std::string& version, const std::string& archive, const std::string& signature,
             const std::string& url_scheme = "https") {
    std::string url = server_.url("/r.tar.gz");
    // Replaces the five characters of "https" at the front and keeps host, port and path, so the
    // url is right in all but its scheme.
    if (url_scheme != "https") url.replace(0, 5, url_scheme);
    server_.put("/releases/kestrav/latest.json", feed_json(version, url, signature));
    server_.put("/r.tar.gz", archive);
  }
  std::string warnings() const { return read_file(log_); }

  // The order matters: the paths, the key and the server are all made from `dir_`, and it is
  // destroyed after them.
  TempDir dir_;
  std::string install_ = dir_.path() + "/install/bin";
  std::string log_ = dir_.path() + "/kestrav.log";
  SigningKey key_ = make_signing_key(dir_.path() + "/key");
  ReleaseServer server_{dir_.path(), "kestrav.dev"};
  std::optional<std::string> restarted_;
};

TEST_F(UpdateAttempt, ASignedNewerReleaseIsInstalledAndRestartedInto) {
  std::string archive = release_archive("2.0.0", dir_.path() + "/ran");
  offer("2.0.0", archive, key_.sign(archive));
  // The whole way in one call: fetch the feed, compare versions, check the installation, download,
  // verify, install and restart. The error is the test restart's own text, so every step before it
  // has succeeded.
  auto attempt = app::check_and_install_update(settings());
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), "cannot restart: (test)");
  EXPECT_EQ(restarted_, install_ + "/kestrav");
  EXPECT_EQ(read_file(install_ + "/VERSION"), "2.0.0\n");
  // The feed comes first and each address is asked for once. The archive is not fetched until the
  // feed has offered something newer.
  EXPECT_EQ(server_.requested(),
            (std::vector<std::string>{"/releases/kestrav/latest.json", "/r.tar.gz"}));
  // bin with the release's four files and the marker.
  EXPECT_EQ(tree_of(dir_.path() + "/install").size(), 6u);
}

// The release's programs are tried, with the attempt's bound, before the
// swap: one that does not end in time is refused and the installation stays.
TEST_F(UpdateAttempt, AReleaseThatDoesNotStartHereInTimeIsRefused) {
  auto entries = release_entries("2.0.0", dir_.path() + "/ran");
  // Swaps the program for one that starts and then waits forever. The assertion after it makes
  // sure that the first entry is the program; if the order of entries changed, some other file
  // would have been replaced.
  entries[0].data = release_program("2.0.0", dir_.path() + "/ran", "hang");
  ASSERT_EQ(entries[0].name, "kestrav");
  const std::string archive = make_tar(entries);
  offer("2.0.0", archive, key_.sign(archive));
  const auto before = tree_of(dir_.path() + "/install");
  auto s = settings();
  s.program_trial.timeout = std::chrono::milliseconds(300);
  // The callback stands for the pause between attempts. Returning false ends the loop, so this
  // makes one attempt, without waiting, and leaves its outcome in the log.
  app::run_update_loop(s, std::chrono::milliseconds(1), [](auto) { return false; });
  EXPECT_NE(warnings().find("[WARN] updater failed: update archive's `kestrav` does not run here: "
                            "it did not end within 300 ms\n"),
            std::string::npos)
      << warnings();
  EXPECT_EQ(tree_of(dir_.path() + "/install"), before);
  EXPECT_FALSE(restarted_);
}

// The rollback: a release signed long ago, offered by the feed as the
// newest, would run old code under a new name.
TEST_F(UpdateAttempt, ASignedOldReleaseOfferedAsNewerIsRefused) {
  std::string old_release = release_archive("0.0.1", dir_.path() + "/ran");
  // The signature is genuine, so verification cannot catch this. What does is the `VERSION` file
  // inside the signed bytes, 0.0.1, compared with the 9.9.9 of the feed, which itself is not
  // signed.
  offer("9.9.9", old_release, key_.sign(old_release));
  const auto before = tree_of(dir_.path() + "/install");
  auto attempt = app::check_and_install_update(settings());
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), "update archive is version 0.0.1, not 9.9.9");
  EXPECT_EQ(tree_of(dir_.path() + "/install"), before);
  EXPECT_FALSE(restarted_);
  // The same archive offered as what it is would be nothing newer.
  offer("0.0.1", old_release, key_.sign(old_release));
  // Offered under its true version, 0.0.1 is older than 1.0.9, so the attempt ends without an
  // error and without a download.
  EXPECT_TRUE(app::check_and_install_update(settings()));
  EXPECT_FALSE(restarted_);
}

// A directory that also holds what is not Kestrav's, or the build tree
// (`make dev` runs build/bin/kestrav), is never replaced: the attempt ends
// before the download and nothing there changes.
TEST_F(UpdateAttempt, OnlyAKestravInstallationIsUpdated) {
  std::string archive = release_archive("2.0.0", dir_.path() + "/ran");
  offer("2.0.0", archive, key_.sign(archive));
  write_file(install_ + "/stranger-tool", "#!/bin/sh\necho mine\n");
  const auto before = tree_of(dir_.path() + "/install");
  auto attempt = app::check_and_install_update(settings());
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), install_ + " holds stranger-tool, which is not Kestrav's");
  EXPECT_EQ(tree_of(dir_.path() + "/install"), before);

  // The build tree, taken by names, sizes and times (its programs are big).
  auto listing = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // Inode, size and modification time down to the nanosecond: a file replaced by an identical
      // copy would still show up by its inode.
      out[e.path().string()] =
          fmt::format("{} {} {}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    return out;
  };
  const std::string build_bin = KESTRAV_BIN_DIR;
  const auto build_before = listing(build_bin);
  // Should the updater go wrong, it cannot harm the real build tree: in this
  // test's mount namespace that is a read-only mount, which no rename moves.
  ASSERT_EQ(::mount(build_bin.c_str(), build_bin.c_str(), nullptr, MS_BIND, nullptr), 0)
      << platform::last_os_error();
  // Two calls are needed, because a plain bind mount ignores the read-only flag; it takes effect
  // when the bind is mounted again. Changes reach no further than the mount namespace of this
  // process.
  ASSERT_EQ(::mount(nullptr, build_bin.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            0)
      << platform::last_os_error();
  auto from_build = settings();
  from_build.executable = build_bin + "/kestrav";
  attempt = app::check_and_install_update(from_build);
  ::umount2(build_bin.c_str(), MNT_DETACH);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), build_bin + " is not a Kestrav installation made by cmake --install");
  EXPECT_EQ(listing(build_bin), build_before);
  // The staged tree would be made beside the directory and named after it, which for `bin` gives
  // `.bin.update-`. None may exist, since the refusal comes before anything is unpacked.
  for (auto& e : fs::directory_iterator(fs::path(build_bin).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".bin.update-")) << e.path();
  }

  // Two attempts, two requests for the feed and none for the archive: the directory is judged
  // before the download.
  EXPECT_EQ(server_.requested(), std::vector<std::string>(2, "/releases/kestrav/latest.json"));
  EXPECT_FALSE(restarted_);
}

// Releases served from elsewhere, as content delivery networks serve them:
// https redirects are followed a few hops, for the feed and the archive.
TEST_F(UpdateAttempt, HttpsRedirectsAreFollowedForTheFeedAndTheArchive) {
  std::string archive = release_archive("2.0.0", dir_.path() + "/ran");
  offer("2.0.0", archive, key_.sign(archive));
  // The hops mix paths with a full url and use the codes 301, 302 and 307, so both forms of
  // address have to be resolved. The signature was made over the archive's bytes and holds
  // wherever they come from.
  server_.redirect("/latest", "/releases/kestrav/latest.json", 301);
  server_.redirect("/r.tar.gz", server_.url("/cdn/hop"), 302);
  server_.redirect("/cdn/hop", "/cdn/r.tar.gz", 307);
  server_.put("/cdn/r.tar.gz", archive);
  auto s = settings();
  s.feed_url = server_.url("/latest");
  auto attempt = app::check_and_install_update(s);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error(), "cannot restart: (test)");
  EXPECT_EQ(read_file(install_ + "/VERSION"), "2.0.0\n");
  EXPECT_EQ(server_.requested(),
            (std::vector<std::string>{"/latest", "/releases/kestrav/latest.json", "/r.tar.gz",
                                      "/cdn/hop", "/cdn/r.tar.gz"}));
}

TEST_F(UpdateAttempt, AnHttpRedirectOrAnEndlessChainIsRefused) {
  std::string archive = release_archive("2.0.0", dir_.path() + "/ran");
  // A server without TLS that would answer if asked. It counts its connections, and the count of
  // zero below shows that the redirect was refused before anything was sent to it.
  TestServer plain("127.0.0.1",
                   TestServer::respond("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  const std::string http_url = fmt::format("http://127.0.0.1:{}/r.tar.gz", plain.port());
  struct Case {
    std::function<void()> serve;
    std::string error;
  } cases[] = {
      {[&] { server_.redirect("/r.tar.gz", http_url); },
       "redirected to a non-https address: " + http_url},
      {[&] { server_.redirect("/releases/kestrav/latest.json", http_url, 308); },
       "redirected to a non-https address: " + http_url},
      {[&] { server_.redirect("/r.tar.gz", "/r.tar.gz"); },
       "Number of redirects hit maximum amount"},
  };
  const auto before = tree_of(dir_.path() + "/install");
  for (const auto& c : cases) {
    // Offers the release afresh first, which undoes the redirect of the case before. `serve` must
    // come second, because it replaces one of the addresses just offered.
    offer("2.0.0", archive, key_.sign(archive));
    c.serve();
    auto attempt = app::check_and_install_update(settings());
    ASSERT_FALSE(attempt) << c.error;
    EXPECT_EQ(attempt.error(), c.error);
    EXPECT_EQ(tree_of(dir_.path() + "/install"), before) << c.error;
  }
  EXPECT_EQ(plain.connections(), 0);
  // The endless chain: the first request and five redirects.
  auto requested = server_.requested();
  // Seven requests in all: one from the first case, whose redirect to http was not followed, none
  // from the second, which failed at the feed, and six from the chain, its first request and five
  // redirects.
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/r.tar.gz"), 1 + 6);
  EXPECT_FALSE(restarted_);
}

// Redirects carry no credentials: a request with a bearer token follows
// none, whatever it asks for.
TEST_F(UpdateAttempt, ARequestWithATokenFollowsNoRedirect) {
  server_.redirect("/account", "/elsewhere");
  server_.put("/elsewhere", "reached");
  platform::CurlHttpClient http({server_.ca_file()});
  platform::HttpRequest request;
  request.method = "GET";
  request.url = server_.url("/account");
  // Five redirects are allowed here and still none is followed, so the token overrides the number.
  request.max_redirects = 5;
  request.bearer_token = "secret";
  auto answer = http.send(request);
  ASSERT_TRUE(answer) << answer.error();
  // The redirect itself is handed back as a normal answer with its status; it is not an error of
  // the client.
  EXPECT_EQ(answer->status, 302);
  // The same request without the token reaches the target, which shows that the token, and not the
  // server or the limit, held the first one back.
  request.bearer_token.reset();
  answer = http.send(request);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "reached");
  EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/account", "/account", "/elsewhere"}));
}

TEST_F(UpdateAttempt, AnOlderOrEqualVersionDoesNothing) {
  // Covers equal, lower in the last and in the middle part, a prerelease of the running version,
  // and the running version with build metadata, which compares as equal to 1.0.9.
  for (const char* version : {"1.0.9", "1.0.8", "1.0.9-rc.1", "0.9.0", "1.0.9+other-build"}) {
    std::string archive = release_archive(version, dir_.path() + "/ran");
    offer(version, archive, key_.sign(archive));
    const auto before = tree_of(dir_.path() + "/install");
    auto attempt = app::check_and_install_update(settings());
    EXPECT_TRUE(attempt) << version << ": " << attempt.error();
    EXPECT_EQ(tree_of(dir_.path() + "/install"), before) << version;
  }
  // The feed alone decides: in none of the five rounds is the archive asked for. Having nothing
  // newer is the normal state, so it leaves no line in the log either.
  for (const std::string& path : server_.requested()) EXPECT_NE(path, "/r.tar.gz");
  EXPECT_FALSE(restarted_);
  EXPECT_EQ(warnings(), "");
}

TEST_F(UpdateAttempt, BadReleasesAreRefusedAndNothingOnDiskChanges) {
  SigningKey other = make_signing_key(dir_.path() + "/other");
  std::string good = release_archive("2.0.0", dir_.path() + "/ran");
  std::string escaping = make_tar(
      {{"kestrav", TarEntry::File, "x", "", 0755}, {"../../planted", TarEntry::File, "x"}});
  struct Case {
    const char* what;
    std::string archive;
    std::string signature;
    // When set, the server breaks off the archive after this many bytes, which the client reports
    // as a partial transfer. The shortened archive of the case before it arrives complete and
    // fails at the signature instead.
    std::optional<size_t> cut_transfer;
    std::string error;
  } cases[] = {
      {"wrongly signed", good, other.sign(good), std::nullopt,
       "signature made with key " +
           app::key_id_text(app::MinisignKey::from_file_text(other.public_file)->key_id) +
           ", not with the updater's key " +
           app::key_id_text(app::MinisignKey::from_file_text(key_.public_file)->key_id)},
      {"signature of other bytes", good, key_.sign(good + "x"), std::nullopt,
       "signature verification failed"},
      {"unsigned", good, "", std::nullopt, "invalid signature: no untrusted comment line"},
      {"truncated archive", good.substr(0, good.size() - 40), key_.sign(good), std::nullopt,
       "signature verification failed"},
      {"truncated transfer", good, key_.sign(good), good.size() / 2, "Transferred a partial file"},
      {"path-escaping", escaping, key_.sign(escaping), std::nullopt,
       "bad archive entry `../../planted`: path leaves the installation"},
  };
  // Taken over the whole temporary directory, after the second key has been made. The
  // path-escaping entry climbs two levels from a tree staged in `install`, which would put
  // `planted` at the top of this directory, where the comparison sees it.
  const auto before = tree_of(dir_.path());
  for (const auto& c : cases) {
    offer("2.0.0", c.archive, c.signature);
    if (c.cut_transfer) server_.put("/r.tar.gz", c.archive, 200, c.cut_transfer);
    // Starts each case with an empty log, so the count of one line below speaks for this attempt
    // alone.
    std::filesystem::remove(log_);
    app::run_update_loop(settings(), std::chrono::milliseconds(1), [](auto) { return false; });
    std::string log = warnings();
    EXPECT_NE(log.find("[WARN] updater failed: " + c.error), std::string::npos)
        << c.what << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
    // The log lies in the directory that is compared next and would itself be a difference.
    std::filesystem::remove(log_);
    EXPECT_EQ(tree_of(dir_.path()), before) << c.what;
    EXPECT_FALSE(restarted_) << c.what;
  }
}

TEST_F(UpdateAttempt, OnlyHttpsAndTheTrustedCertificatesCount) {
  std::string archive = release_archive("2.0.0", dir_.path() + "/ran");
  auto plain_feed = settings();
  // Port 1 is not expected to answer, and the message is not about the connection: the scheme is
  // checked before any connection is made.
  plain_feed.feed_url = "http://127.0.0.1:1/releases/kestrav/latest.json";
  EXPECT_EQ(app::check_and_install_update(plain_feed).error(),
            "update feed is not https: http://127.0.0.1:1/releases/kestrav/latest.json");

  offer("2.0.0", archive, key_.sign(archive), "http");
  EXPECT_TRUE(app::check_and_install_update(settings())
                  .error()
                  .starts_with("invalid update feed: release url is not https: http://127.0.0.1:"));

  // Without the test CA the system's store does not know the server.
  offer("2.0.0", archive, key_.sign(archive));
  auto system_store = settings();
  system_store.ca_file.reset();
  EXPECT_FALSE(app::check_and_install_update(system_store));
  // The request counted is that of the attempt with an http archive url. The plain feed went to
  // another address, and without the CA the TLS handshake fails, so no request is sent.
  EXPECT_EQ(server_.requested().size(), 1u);  // only the feed, when the CA was trusted
  EXPECT_FALSE(restarted_);
}

TEST_F(UpdateAttempt, FeedAndArchiveFailuresAreReported) {
  struct Case {
    std::function<void()> prepare;
    // Changes the settings for one case. Both functions may be empty, which the loop tests before
    // calling, as calling an empty `std::function` throws.
    std::function<void(app::UpdaterSettings&)> adjust;
    std::string error;
  } cases[] = {
      {[&] { server_.put("/releases/kestrav/latest.json", "gone", 404); }, nullptr,
       "update feed answered HTTP 404"},
      {[&] { server_.put("/releases/kestrav/latest.json", "{}"); }, nullptr,
       "invalid update feed: `version` must be a string"},
      {[&] {
         server_.put("/releases/kestrav/latest.json", R"({"version":"2.0.0","platforms":{}})");
       },
       nullptr, "update feed has no release for linux-x86_64"},
      {[&] {
         std::string archive = release_archive("2.0.0", "x");
         offer("2.0.0", archive, key_.sign(archive));
         server_.put("/r.tar.gz", "", 500);
       },
       nullptr, "update download answered HTTP 500"},
      {[&] {
         std::string archive = release_archive("2.0.0", "x");
         offer("2.0.0", archive, key_.sign(archive));
       },
       [](app::UpdaterSettings& s) { s.max_archive_bytes = 100; },
       "response body larger than 100 bytes"},
      {nullptr, [](app::UpdaterSettings& s) { s.pubkey = "AAAA"; },
       "invalid updater public key: no untrusted comment line"},
  };
  for (auto& c : cases) {
    if (c.prepare) c.prepare();
    auto s = settings();
    if (c.adjust) c.adjust(s);
    auto attempt = app::check_and_install_update(s);
    ASSERT_FALSE(attempt) << c.error;
    EXPECT_EQ(attempt.error(), c.error);
  }
  EXPECT_EQ(read_file(install_ + "/kestrav"), "1.0.9 program");
}

TEST_F(UpdateAttempt, TheLoopWarnsOncePerFailedAttemptAndWaitsThePeriodBetween) {
  auto s = settings();
  s.feed_url = "https://127.0.0.1:1/releases/kestrav/latest.json";  // nothing listens there
  std::vector<std::chrono::milliseconds> pauses;
  // The third pause answers false and ends the loop: three attempts, three pauses. The callback
  // returns at once, so the period of an hour is checked as a number and not waited for. A failed
  // attempt gets the same pause as any other, with no faster retry.
  app::run_update_loop(s, std::chrono::milliseconds(3'600'000), [&](std::chrono::milliseconds p) {
    pauses.push_back(p);
    return pauses.size() < 3;
  });
  EXPECT_EQ(pauses,
            std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(3'600'000)));
  std::string log = warnings();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("[WARN] updater failed: Couldn't connect to server\n"), std::string::npos)
      << log;

  // Nothing newer: no line at all.
  std::filesystem::remove(log_);
  // The feed has no entry for this platform, which would be an error for a newer version. Since
  // 1.0.9 is the running version, the comparison ends the attempt before the missing entry
  // matters.
  server_.put("/releases/kestrav/latest.json", R"({"version":"1.0.9","platforms":{}})");
  int attempts = 0;
  // Answers true after the first attempt and false after the second, so the feed is asked twice.
  app::run_update_loop(settings(), std::chrono::milliseconds(1),
                       [&](auto) { return ++attempts < 2; });
  EXPECT_EQ(server_.requested().size(), 2u);
  EXPECT_EQ(warnings(), "");
}

// Texts from outside (the feed's version or url, an archive's names) reach
// the log in its printable form: a failed attempt is one well-formed record
// whatever they hold, and no escape sequence reaches whoever reads the log.
TEST_F(UpdateAttempt, FeedAndArchiveTextsCannotForgeLogRecords) {
  // A line break, a text shaped like a record of its own, and the terminal sequence that clears
  // the screen. Written raw, it would give two lines, the second of which would look real.
  const std::string forged =
      "\n2099-01-01 00:00:00 +00:00 [ERROR] forged line from the feed\x1b[2J";
  // Control characters are written as `\x` and two hexadecimal digits: the line break becomes
  // `\x0a` and the escape character `\x1b`. The printable characters around them stay as they are.
  const std::string printed =
      "\\x0a2099-01-01 00:00:00 +00:00 [ERROR] forged line from the feed\\x1b[2J";
  const std::string feed = "/releases/kestrav/latest.json";
  const std::string archive = make_tar({{"kestrav" + forged, TarEntry::File, "x"}});
  struct Case {
    std::function<void()> serve;
    std::string logged;
  } cases[] = {
      {[&] { server_.put(feed, feed_json("2.0.0" + forged, server_.url("/r.tar.gz"), "s")); },
       "[WARN] updater failed: invalid update feed: invalid version `2.0.0" + printed + "`"},
      {[&] { server_.put(feed, feed_json("2.0.0", "http://h/r.tar.gz" + forged, "s")); },
       "[WARN] updater failed: invalid update feed: release url is not https: http://h/r.tar.gz" +
           printed},
      {[&] { offer("2.0.0", archive, key_.sign(archive)); },
       "[WARN] updater failed: bad archive entry `kestrav" + printed +
           "`: control character in the name"},
  };
  // "<timestamp> [<level>] <message>", nothing in it that moves a terminal.
  const std::regex record(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d \[(INFO|WARN|ERROR)\] [^\x00-\x1f\x7f]*)");
  for (const auto& c : cases) {
    std::filesystem::remove(log_);
    c.serve();
    app::run_update_loop(settings(), std::chrono::milliseconds(1), [](auto) { return false; });
    std::vector<std::string> lines;
    std::istringstream log(warnings());
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // A raw line break in the message would split it here into two lines, so one line shows that
    // it was rewritten.
    ASSERT_EQ(lines.size(), 1u) << warnings();
    EXPECT_TRUE(std::regex_match(lines[0], record)) << lines[0];
    // Cuts off the timestamp, which changes from run to run: the first " [" stands before the
    // level. The forged text holds another one, but further on, so it does not mislead the search.
    EXPECT_EQ(lines[0].substr(lines[0].find(" [") + 1), c.logged);
  }
  EXPECT_FALSE(restarted_);
}

// What the log writer is handed, INFO included, in order.
class Records {
 public:
  // The observer keeps a pointer to this object, so it has to stay where it is; the mutex already
  // prevents copying and moving. The lock is there because records may arrive from another thread
  // than the one that reads them.
  Records() {
    logging::set_observer([this](logging::LogLevel level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(fmt::format("[{}] {}", logging::level_name(level), line));
    });
  }
  // Takes the observer away before the members go, so no record is written into a destroyed list.
  // It clears whatever observer is set, so two of these objects must not overlap: the first would
  // silence the second.
  ~Records() { logging::set_observer({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(UpdateAttempt, ACompletedDownloadIsReportedBeforeItsSignatureFails) {
  std::string archive = release_archive("2.0.0", dir_.path() + "/ran");
  // Signs one byte more than is served. The download completes and the failure comes at
  // verification, the step after the INFO line.
  offer("2.0.0", archive, key_.sign(archive + "x"));
  {
    Records records;
    app::run_update_loop(settings(), std::chrono::milliseconds(1), [](auto) { return false; });
    EXPECT_EQ(records.lines(),
              (std::vector<std::string>{"[INFO] kestrav updater: download finished",
                                        "[WARN] updater failed: signature verification failed"}));
  }
  // A download that did not complete reports only its failure.
  server_.put("/r.tar.gz", archive, 200, archive.size() / 2);
  Records records;
  app::run_update_loop(settings(), std::chrono::milliseconds(1), [](auto) { return false; });
  // One record where the case above had two: without a complete body the line about the finished
  // download is left out.
  ASSERT_EQ(records.lines().size(), 1u);
  EXPECT_TRUE(records.lines()[0].starts_with("[WARN] updater failed: ")) << records.lines()[0];
}

TEST_F(UpdateAttempt, TheSwitchLogsThatTheUpdaterIsOffAndStartsNothing) {
  offer("2.0.0", "x", "x");
  // The variable belongs to the whole process. It is set just before the call and removed right
  // after it, ahead of the checks, so it does not switch the updater off for tests that run later.
  ASSERT_EQ(::setenv("KESTRAV_DISABLE_UPDATER", "1", 1), 0);
  Records records;
  app::start_update_loop(settings());
  ::unsetenv("KESTRAV_DISABLE_UPDATER");
  EXPECT_EQ(records.lines(), std::vector<std::string>{
                                 "[INFO] kestrav updater: disabled by KESTRAV_DISABLE_UPDATER=1"});
  // No connection at all, which says more than no request: the feed's server was not even
  // contacted.
  EXPECT_EQ(server_.connections(), 0);
}

TEST(UpdaterSwitch, OnlyExactlyOneTurnsTheUpdaterOff) {
  EXPECT_TRUE(app::updater_disabled("1"));
  // The comparison is exact, with no trimming and no other spellings of yes, so a value that is
  // nearly right leaves updates on. A null pointer is what `getenv` gives for a variable that is
  // not set.
  for (const char* on : {"0", "true", "yes", "01", " 1", "1 ", ""}) {
    EXPECT_FALSE(app::updater_disabled(on)) << '"' << on << '"';
  }
  EXPECT_FALSE(app::updater_disabled(nullptr));
}

}  // namespace
}  // namespace kestrav_test
