/*
 * Tests the digest helpers, the parsing and loading of keys files, and the making of keys. Line()
 * builds file lines with the same Sha256() and Hex() the lookups depend on, so the known digests
 * below are what ties both to fixed values. The tests of new keys send the result back through
 * BearerKey() and Parse(), which shows that a printed key and its line work together.
 */
#include "access/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <set>
#include <string>
#include <vector>

#include "access/guard.h"

namespace ledvar::access {
namespace {

std::string Line(std::string_view name, std::string_view role, std::string_view key) {
  return std::string(name) + " " + std::string(role) + " " + Hex(Sha256(key)) + "\n";
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(KeySet, FindsEachKeyWithItsRoleAndNothingElse) {
  // The text mixes what a hand-edited file may hold: a comment line, an empty line, leading
  // blanks, tabs between fields, a comment after the digest and a CRLF end.
  const std::string text = "# keys of the finance team\n\n" + Line("alice", "write", "k-alice") +
                           "  " + Line("bob", "read", "k-bob") + "carol\tread\t" +
                           Hex(Sha256("k-carol")) + "  # the auditor\r\n";
  auto set = KeySet::Parse(text);
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->Size(), 3u);
  EXPECT_EQ(set->Find("k-alice"), Role::kWrite);
  EXPECT_EQ(set->Find("k-bob"), Role::kRead);
  EXPECT_EQ(set->Find("k-carol"), Role::kRead);
  // Near misses: a letter missing, changed or in the other case, or a blank or newline at the end.
  // Find() hashes the key as given and trims nothing.
  for (const char* other : {"", "k-alic", "k-alicf", "K-ALICE", "k-alice ", "k-bob\n"})
    EXPECT_EQ(set->Find(other), std::nullopt) << other;
}

TEST(KeySet, UpperCaseHexReadsTheSame) {
  std::string hex = Hex(Sha256("k"));
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto set = KeySet::Parse("x read " + hex);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Find("k"), Role::kRead);
}

TEST(KeySet, EmptyFileHoldsNoKey) {
  // A file of comments alone is valid and yields a set that matches no key.
  auto set = KeySet::Parse("# none yet\n\n");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Size(), 0u);
  EXPECT_EQ(set->Find("anything"), std::nullopt);
}

TEST(KeySet, RefusesBadLinesNamingTheLine) {
  const std::string ok = Line("alice", "write", "a");
  const std::string h = Hex(Sha256("b"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice write", "line 1: want NAME ROLE SHA256"},
      {ok + "bob read " + h + " extra", "line 2: want NAME ROLE SHA256"},
      {"bob owner " + h, "line 1: role must be read, write or admin"},
      {"bob Read " + h, "line 1: role must be read, write or admin"},
      {"bob read " + h.substr(1), "line 1: SHA256 must be 64 hex digits"},
      {"bob read " + h + "0", "line 1: SHA256 must be 64 hex digits"},
      {"bob read " + h.substr(1) + "g", "line 1: SHA256 must be 64 hex digits"},
      {"b\xc3\xb6 read " + h, "line 1: invalid name"},
      {"\n\n" + ok + "alice read " + h, "line 4: name given twice"},
      {ok + "bob read " + Hex(Sha256("a")), "line 2: key given twice"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto set = KeySet::Parse(text);
    // Stops here on success, since error() may only be read from a failed result.
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, want);
  }
}

TEST(KeySet, LoadNamesTheFileThatCannotBeRead) {
  auto set = KeySet::Load("/nonexistent/keys");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "open /nonexistent/keys: No such file or directory");
}

// A directory would read as no keys, a FIFO would wait for a writer: neither is a keys file.
TEST(KeySet, LoadRefusesWhatIsNoRegularFile) {
  std::string dir = (std::filesystem::temp_directory_path() / "ledvar-keys-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `dir` has to be a mutable string and
  // names the real directory afterwards.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir, fifo}) {
    auto set = KeySet::Load(path);
    ASSERT_FALSE(set) << path;
    EXPECT_EQ(set.error().message, "open " + path + ": not a regular file");
  }
  std::filesystem::remove_all(dir);
}

TEST(NewKey, FreshPrefixedAndUrlSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto key = NewKey();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->substr(0, kKeyPrefix.size()), kKeyPrefix);
    // 32 bytes in base64 without padding.
    EXPECT_EQ(key->size(), kKeyPrefix.size() + 43);
    // Getting the key back whole shows that each of its characters may stand in a bearer value.
    EXPECT_EQ(BearerKey("Bearer " + *key), *key);
    EXPECT_TRUE(seen.insert(*key).second);
  }
}

TEST(NewKey, TextIsTheKeyThenALineTheFileAccepts) {
  auto text = NewKeyText("ci-bot", "read");
  ASSERT_TRUE(text);
  // The first newline parts the key from the line meant for the file.
  const size_t nl = text->find('\n');
  const std::string key = text->substr(0, nl);
  auto set = KeySet::Parse(text->substr(nl + 1));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->Find(key), Role::kRead);
  EXPECT_EQ(text->find(key, nl), std::string::npos);  // the file's line holds no key

  EXPECT_FALSE(NewKeyText("two words", "read"));
  EXPECT_FALSE(NewKeyText("", "read"));
  EXPECT_FALSE(NewKeyText("bot", "owner"));
  EXPECT_TRUE(NewKeyText("bot", "admin"));
}

}  // namespace
}  // namespace ledvar::access
