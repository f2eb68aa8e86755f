#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Outside/TokenStore.h"

namespace corvanix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvanix-nvram-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "board.nv").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string path_;
};

TokenStore::Values SmallFactory() {
  TokenStore::Values v;
  v.platform[1042] = {0x02};
  v.platform[7] = {0x01, 0x02, 0x03};
  v.platform[9] = {};
  v.mfg[1281] = {0x41, 0x00, 0x00, 0x80};
  return v;
}

TEST(TokenStoreGet, StatusesAndSizes) {
  TokenStore store(SmallFactory());
  struct Case {
    TokenSpace space;
    uint32_t token;
    size_t size;
    TokenStatus status;
    Bytes value;
    size_t reportedSize;
  };
  const Case cases[] = {
      {TokenSpace::Platform, 1042, 1, TokenStatus::Ok, {0x02}, 1},
      {TokenSpace::Platform, 1042, 4, TokenStatus::Ok, {0x02}, 1},  // shorter than the buffer
      {TokenSpace::Platform, 7, 3, TokenStatus::Ok, {0x01, 0x02, 0x03}, 3},
      {TokenSpace::Platform, 7, 2, TokenStatus::BufferTooSmall, {}, 3},
      {TokenSpace::Platform, 7, 0, TokenStatus::BufferTooSmall, {}, 3},
      {TokenSpace::Platform, 9, 0, TokenStatus::Ok, {}, 0},  // an empty value is a value
      {TokenSpace::Platform, 1113, 1, TokenStatus::NotFound, {}, 0},
      {TokenSpace::Mfg, 1042, 1, TokenStatus::NotFound, {}, 0},  // spaces are separate
      {TokenSpace::Mfg, 1281, 4, TokenStatus::Ok, {0x41, 0x00, 0x00, 0x80}, 4},
  };
  for (const Case& c : cases) {
    TokenRead r = store.Get(c.space, c.token, c.size);
    const std::string label = std::string(TokenSpaceName(c.space)) + "." + std::to_string(c.token) +
                              " size " + std::to_string(c.size);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.value, c.value) << label;
    EXPECT_EQ(r.size, c.reportedSize) << label;
  }
}

TEST(TokenStoreGet, GetAfterSetReturnsTheValueSet) {
  TokenStore store(SmallFactory());
  EXPECT_EQ(store.Set(TokenSpace::Mfg, 1280, {0, 0, 0, 0, 0, 0, 0}), TokenStatus::Ok);
  EXPECT_EQ(store.Get(TokenSpace::Mfg, 1280, 7).value, Bytes(7, 0));

  // Read, change, write back, read again: what the manufacturing log does.
  Bytes log = store.Get(TokenSpace::Mfg, 1280, 7).value;
  log[0] = 0x05;
  log[6] = 0xFF;
  store.Set(TokenSpace::Mfg, 1280, log);
  EXPECT_EQ(store.Get(TokenSpace::Mfg, 1280, 7).value, log);

  // A set of another length replaces the value and its length.
  store.Set(TokenSpace::Platform, 7, {0xAA});
  TokenRead r = store.Get(TokenSpace::Platform, 7, 1);
  EXPECT_EQ(r.status, TokenStatus::Ok);
  EXPECT_EQ(r.value, Bytes{0xAA});
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1113, 1).status, TokenStatus::NotFound);
}

TEST(TokenStoreGet, PeiStatusValues) {
  EXPECT_EQ(PeiStatus(TokenStatus::Ok), 0u);
  EXPECT_EQ(PeiStatus(TokenStatus::NotFound), 0x8000000Eu);
  EXPECT_EQ(PeiStatus(TokenStatus::BufferTooSmall), 0x80000005u);
}

TEST(TokenStoreFactory, ComesFromBoardSettings) {
  auto settings = Settings::Layered(
      std::nullopt, {"tokens.mfg.1281=41000080", "tokens.platform.1042=absent", "tokens.platform.77=0A0b"});
  ASSERT_TRUE(settings.ok()) << settings.error();
  TokenStore store(*settings);

  TokenStore::Values expected;
  expected.platform[1144] = {0x00};
  expected.platform[1631] = {0x00};
  expected.platform[77] = {0x0A, 0x0B};
  expected.mfg[1281] = {0x41, 0x00, 0x00, 0x80};
  EXPECT_EQ(store.Current(), expected);
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1042, 1).status, TokenStatus::NotFound);
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1113, 1).status, TokenStatus::NotFound);
  EXPECT_EQ(store.Get(TokenSpace::Mfg, 1280, 7).status, TokenStatus::NotFound);

  // The plain board: 1042 = 02, 1144 = 00, 1631 = 00, nothing else.
  TokenStore plain{Settings()};
  TokenStore::Values factory;
  factory.platform[1042] = {0x02};
  factory.platform[1144] = {0x00};
  factory.platform[1631] = {0x00};
  EXPECT_EQ(plain.Current(), factory);
}

TEST(TokenStoreCrc, KnownValues) {
  EXPECT_EQ(Crc32(""), 0x00000000u);
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST_F(TokenStoreTest, PersistsAcrossTwoBoots) {
  {
    TokenStore boot1(SmallFactory());
    ASSERT_TRUE(boot1.Load(path_).ok());  // no file yet: factory values
    EXPECT_FALSE(fs::exists(path_));      // loading does not create it
    EXPECT_EQ(boot1.Current(), SmallFactory());
    boot1.Set(TokenSpace::Platform, 1113, {0x01});
    boot1.Set(TokenSpace::Platform, 1042, {0x00});
    ASSERT_TRUE(boot1.Save(path_).ok());
  }
  // The second boot has other factory values; the file, not the factory, decides.
  TokenStore::Values otherFactory;
  otherFactory.platform[1042] = {0x05};
  otherFactory.mfg[1] = {0x11};
  TokenStore boot2(otherFactory);
  auto loaded = boot2.Load(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  TokenStore::Values expected = SmallFactory();
  expected.platform[1113] = {0x01};
  expected.platform[1042] = {0x00};
  EXPECT_EQ(boot2.Current(), expected);
  EXPECT_EQ(boot2.Get(TokenSpace::Mfg, 1, 1).status, TokenStatus::NotFound);

  // The file is the documented format, and saving an unchanged state rewrites it identically.
  const std::string text = ReadAll(path_);
  nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["format"], "corvanix-nvram");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["tokens"], nlohmann::json::parse(R"({
    "platform": {"7": "010203", "9": "", "1042": "00", "1113": "01"},
    "mfg": {"1281": "41000080"}})"));
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", Crc32(doc["tokens"].dump()));
  EXPECT_EQ(doc["crc32"], crc);
  ASSERT_TRUE(boot2.Save(path_).ok());
  EXPECT_EQ(ReadAll(path_), text);
}

// The temporary file has a fresh name each time, so a file or link somebody left at any name is
// never opened or followed.
TEST_F(TokenStoreTest, SaveLeavesNoTemporaryFileAndNeverTouchesAFileLeftBeside) {
  TokenStore store(SmallFactory());
  WriteAll(path_ + ".tmp", "left over from a crash");
  ASSERT_TRUE(store.Save(path_).ok());
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"board.nv", "board.nv.tmp"}));
  EXPECT_EQ(ReadAll(path_ + ".tmp"), "left over from a crash");
  store.Set(TokenSpace::Mfg, 1280, {1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(store.Save(path_).ok());
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"board.nv", "board.nv.tmp"}));

  TokenStore reader(TokenStore::Values{});
  ASSERT_TRUE(reader.Load(path_).ok());
  EXPECT_EQ(reader.Get(TokenSpace::Mfg, 1280, 7).value, (Bytes{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(TokenStoreTest, SaveToAMissingDirectoryFailsNamingThePath) {
  TokenStore store(SmallFactory());
  const std::string path = (dir_ / "no-such-dir" / "board.nv").string();
  auto r = store.Save(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nvram '" + path + "': cannot be saved: creating a temporary file in '" +
                           (dir_ / "no-such-dir").string() + "': No such file or directory");
}

// Each case spoils a good NV file; Load must refuse it, leave it alone and keep the store as it
// was, and Save must not overwrite it until it is reset.
TEST_F(TokenStoreTest, DamagedFilesAreRefusedAndLeftUntouched) {
  TokenStore writer(SmallFactory());
  writer.Set(TokenSpace::Platform, 1113, {0x01});
  ASSERT_TRUE(writer.Save(path_).ok());
  const std::string good = ReadAll(path_);
  const nlohmann::json goodDoc = nlohmann::json::parse(good);
  const std::string goodCrc = goodDoc["crc32"];

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // The checksum a reader computes over the flipped contents.
  nlohmann::json flipped = goodDoc["tokens"];
  flipped["platform"]["1113"] = "03";
  char flippedCrc[16];
  std::snprintf(flippedCrc, sizeof flippedCrc, "0x%08X", Crc32(flipped.dump()));

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "nvram 'PATH': "; a trailing '*' matches any rest
  };
  const Case cases[] = {
      {"a value byte flipped", replaced("\"1113\": \"01\"", "\"1113\": \"03\""),
       "checksum " + goodCrc + " does not match contents (" + flippedCrc + "); the file is damaged"},
      {"truncated", good.substr(0, good.size() / 2), "truncated or not JSON: *"},
      {"empty", "", "truncated or not JSON: *"},
      {"wrong format", replaced("corvanix-nvram", "other-nvram"),
       "not a corvanix-nvram file (format \"other-nvram\")"},
      {"not an object", "[1, 2, 3]", "not a corvanix-nvram file (not a JSON object)"},
      {"wrong version", replaced("\"version\": 1", "\"version\": 2"),
       "version 2 is not supported (expected 1)"},
      {"no checksum", replaced("\"crc32\"", "\"crc\""),
       "no valid 'crc32' field (expected \"0x\" and 8 hex digits)"},
      {"no tokens", R"({"format": "corvanix-nvram", "version": 1, "crc32": "0x00000000"})",
       "no 'tokens' object"},
  };
  for (const Case& c : cases) {
    WriteAll(path_, c.text);
    TokenStore store(SmallFactory());
    store.Set(TokenSpace::Platform, 5, {0x55});
    const TokenStore::Values before = store.Current();

    auto r = store.Load(path_);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string prefix = "nvram '" + path_ + "': ";
    if (!c.error.empty() && c.error.back() == '*') {
      EXPECT_EQ(r.error().substr(0, prefix.size() + c.error.size() - 1),
                prefix + c.error.substr(0, c.error.size() - 1))
          << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), prefix + c.error) << c.name;
    }
    EXPECT_EQ(store.Current(), before) << c.name;
    EXPECT_EQ(ReadAll(path_), c.text) << c.name << ": the refused file was changed";

    auto saved = store.Save(path_);
    ASSERT_FALSE(saved.ok()) << c.name << ": a refused file was overwritten";
    EXPECT_EQ(saved.error(), "nvram '" + path_ +
                                 "': not saved: the file was refused when loading; reset it to "
                                 "start again from the factory values");
    EXPECT_EQ(ReadAll(path_), c.text) << c.name;
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"board.nv"}) << c.name;
  }
}

TEST_F(TokenStoreTest, ContentsWithAGoodChecksumAreStillChecked) {
  // A hand-made file whose checksum matches but whose tokens are malformed.
  struct Case {
    const char* tokens;
    const char* error;
  };
  const Case cases[] = {
      {R"({"platform": {"1113": "0"}})", "token 'platform.1113': value \"0\" is not hex bytes"},
      {R"({"platform": {"1113": 1}})", "token 'platform.1113': value 1 is not hex bytes"},
      {R"({"platform": {"0x45": "01"}})", "token 'platform.0x45': not a decimal token number"},
      {R"({"platform": {"4294967296": "01"}})", "token 'platform.4294967296': not a decimal token number"},
      {R"({"setup": {}})", "unknown token space 'setup'"},
  };
  for (const Case& c : cases) {
    nlohmann::json tokens = nlohmann::json::parse(c.tokens);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", Crc32(tokens.dump()));
    nlohmann::json doc = {{"format", "corvanix-nvram"}, {"version", 1}, {"tokens", tokens}, {"crc32", crc}};
    WriteAll(path_, doc.dump());
    TokenStore store(SmallFactory());
    auto r = store.Load(path_);
    ASSERT_FALSE(r.ok()) << c.tokens;
    EXPECT_EQ(r.error(), "nvram '" + path_ + "': " + c.error);
  }
}

TEST_F(TokenStoreTest, ResetRewritesARefusedFileWithFactoryValues) {
  WriteAll(path_, "{\"format\": \"corvanix-nvram\", \"vers");
  TokenStore store(SmallFactory());
  store.Set(TokenSpace::Platform, 1113, {0x01});
  ASSERT_FALSE(store.Load(path_).ok());
  ASSERT_TRUE(store.ResetNvram(path_).ok());
  EXPECT_EQ(store.Current(), SmallFactory());  // the value set before the reset is gone

  TokenStore next(TokenStore::Values{});
  ASSERT_TRUE(next.Load(path_).ok());
  EXPECT_EQ(next.Current(), SmallFactory());
  // A good load clears the refusal: saving works again.
  ASSERT_TRUE(store.Load(path_).ok());
  EXPECT_TRUE(store.Save(path_).ok());
}

TEST_F(TokenStoreTest, UnreadablePathIsRefused) {
  TokenStore store(SmallFactory());
  auto r = store.Load(dir_.string());  // a directory, not a file
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nvram '" + dir_.string() + "': cannot be read: not a regular file");
}

}  // namespace
}  // namespace corvanix
