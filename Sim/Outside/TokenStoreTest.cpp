#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <TokenMapData.h>

#include "Board/Settings.h"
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

// The map's "Setup" image, and records of tokens the map does not locate.
TokenStore::Values SmallFactory() {
  TokenStore::Values v;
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
  EXPECT_EQ(PeiStatus(TokenStatus::BadBufferSize), 0x80000004u);
}

// Tokens the map locates live in "Setup": a new board reads the map's defaults, a 32-byte token
// reads 32 bytes, and a set reaches every place of the token.
TEST(TokenStoreSetup, LocatedTokensLiveAtTheirOffsetsInSetup) {
  TokenStore store(TokenStore::Values{});
  struct Case {
    uint32_t token;
    size_t size;
    TokenStatus status;
    Bytes value;
    size_t reportedSize;
  };
  const Case cases[] = {
      {1042, 1, TokenStatus::Ok, {0x02}, 1},
      {1144, 1, TokenStatus::Ok, {0x00}, 1},
      {1631, 1, TokenStatus::Ok, {0x00}, 1},
      {0x0420, 1, TokenStatus::Ok, {0x01}, 1},
      {0x0630, 32, TokenStatus::Ok, Bytes(32, 0x00), 32},
      {0x0630, 31, TokenStatus::BufferTooSmall, {}, 32},
      {1113, 1, TokenStatus::NotFound, {}, 0},    // not located: a record, none yet
      {0x849A, 1, TokenStatus::NotFound, {}, 0},  // listed, but no place
  };
  for (const Case& c : cases) {
    TokenRead r = store.Get(TokenSpace::Platform, c.token, c.size);
    const std::string label = "token " + std::to_string(c.token) + " size " + std::to_string(c.size);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.value, c.value) << label;
    EXPECT_EQ(r.size, c.reportedSize) << label;
  }

  EXPECT_EQ(store.Set(TokenSpace::Platform, 1042, {0x07}), TokenStatus::Ok);
  EXPECT_EQ(store.Current().setup.at(0x0030), 0x07) << "\"Setup\" offset 0x30";
  EXPECT_TRUE(store.Current().platform.empty()) << "a located token got a record";
  EXPECT_EQ(store.Set(TokenSpace::Platform, 1042, {0x01, 0x02}), TokenStatus::BadBufferSize);
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1042, 1).value, Bytes{0x07}) << "a refused set changed the value";

  Bytes array(32);
  for (size_t i = 0; i < array.size(); ++i) array[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(store.Set(TokenSpace::Platform, 0x0630, array), TokenStatus::Ok);
  size_t places = 0;
  for (const TOKEN_MAP_LOCATION_ROW& row : kTokenMapLocations) {
    if (row.Token != 0x0630) continue;
    ++places;
    EXPECT_EQ(
        Bytes(store.Current().setup.begin() + row.Offset, store.Current().setup.begin() + row.Offset + 32),
        array)
        << "place at \"Setup\" offset " << row.Offset;
  }
  EXPECT_EQ(places, 12u);
  EXPECT_EQ(store.Get(TokenSpace::Platform, 0x0630, 32).value, array);
  // The bytes between two places are untouched.
  EXPECT_EQ(store.Current().setup.at(0x4CC + 32), TokenStore::DefaultSetup().at(0x4CC + 32));

  // Tokens the map does not locate keep records of their own, of any size.
  EXPECT_EQ(store.Set(TokenSpace::Platform, 1113, {0x01}), TokenStatus::Ok);
  EXPECT_EQ(store.Current().platform.at(1113), Bytes{0x01});
  EXPECT_EQ(store.Set(TokenSpace::Mfg, 1042, {0x01, 0x02, 0x03}), TokenStatus::Ok)
      << "the map covers the platform space only";
}

TEST(TokenStoreSetup, TheDefaultImageIsTheMapsAndMatchesTheDocumentedSettings) {
  const Bytes setup = TokenStore::DefaultSetup();
  ASSERT_EQ(setup.size(), 0x0CD4u);
  EXPECT_EQ(setup,
            Bytes(kTokenMapBlock.Bytes + 0x0D3E + 0x4F, kTokenMapBlock.Bytes + 0x0D3E + 0x4F + 0x0CD4));
  // `corvanix settings` shows a default for the tokens the package reads; it is the image's.
  Settings defaults;
  for (uint32_t token : {1042u, 1144u, 1631u}) {
    auto documented = defaults.Bytes("tokens.platform." + std::to_string(token));
    ASSERT_TRUE(documented.has_value()) << token;
    ASSERT_EQ(documented->size(), 1u) << token;
    EXPECT_EQ(documented->at(0), setup.at(static_cast<size_t>(TokenMapFirstOffset(token))))
        << "token " << token;
  }
}

TEST(TokenStoreFactory, ComesFromBoardSettings) {
  auto settings = Settings::Layered(
      std::nullopt, {"tokens.mfg.1281=41000080", "tokens.platform.1042=absent", "tokens.platform.77=0A0b"});
  ASSERT_TRUE(settings.ok()) << settings.error();
  TokenStore store(*settings);

  TokenStore::Values expected;
  expected.unset = {1042};  // located, but set absent: reads as having no value
  expected.platform[77] = {0x0A, 0x0B};
  expected.mfg[1281] = {0x41, 0x00, 0x00, 0x80};
  EXPECT_EQ(store.Current(), expected);
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1042, 1).status, TokenStatus::NotFound);
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1113, 1).status, TokenStatus::NotFound);
  EXPECT_EQ(store.Get(TokenSpace::Mfg, 1280, 7).status, TokenStatus::NotFound);
  // A set gives an unset token its value again.
  TokenStore again(*settings);
  ASSERT_EQ(again.Set(TokenSpace::Platform, 1042, {0x03}), TokenStatus::Ok);
  EXPECT_EQ(again.Get(TokenSpace::Platform, 1042, 1).value, Bytes{0x03});

  // The plain board: the map's image and nothing else; 1042 = 02, 1144 = 00, 1631 = 00.
  TokenStore plain{Settings()};
  EXPECT_EQ(plain.Current(), TokenStore::Values{});
  EXPECT_EQ(plain.Get(TokenSpace::Platform, 1042, 1).value, Bytes{0x02});

  // A value set for the board goes to every place of the token.
  auto set = Settings::Layered(std::nullopt,
                               {"tokens.platform.1144=07", "tokens.platform.0x496=" + std::string(64, 'a')});
  ASSERT_TRUE(set.ok()) << set.error();
  TokenStore board(*set);
  EXPECT_EQ(board.Current().setup.at(0x033B), 0x07);
  for (uint16_t offset : {0x40C, 0x44C, 0x48C})
    EXPECT_EQ(board.Current().setup.at(offset + 31u), 0xAA) << offset;
  EXPECT_TRUE(board.Current().platform.empty());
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
  otherFactory.setup[0x0030] = 0x05;
  otherFactory.unset = {1144};
  otherFactory.mfg[1] = {0x11};
  TokenStore boot2(otherFactory);
  auto loaded = boot2.Load(path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  TokenStore::Values expected = SmallFactory();
  expected.platform[1113] = {0x01};
  expected.setup[0x0030] = 0x00;
  EXPECT_EQ(boot2.Current(), expected);
  EXPECT_EQ(boot2.Get(TokenSpace::Platform, 1042, 1).value, Bytes{0x00});
  EXPECT_EQ(boot2.Get(TokenSpace::Platform, 1144, 1).status, TokenStatus::Ok);
  EXPECT_EQ(boot2.Get(TokenSpace::Mfg, 1, 1).status, TokenStatus::NotFound);

  // The file is the documented format, and saving an unchanged state rewrites it identically.
  const std::string text = ReadAll(path_);
  nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["format"], "corvanix-nvram");
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["tokens"], nlohmann::json::parse(R"({
    "platform": {"7": "010203", "9": "", "1113": "01"},
    "mfg": {"1281": "41000080"}})"));
  EXPECT_EQ(doc["unset"], nlohmann::json::array());
  const std::string setup = doc["variables"]["Setup"];
  ASSERT_EQ(setup.size(), 2u * 0x0CD4);
  EXPECT_EQ(setup.substr(2 * 0x30, 2), "00") << "token 1042 in \"Setup\"";
  EXPECT_EQ(setup.substr(0, 2), "01") << "token 0x0420 in \"Setup\"";
  nlohmann::json contents = {
      {"tokens", doc["tokens"]}, {"unset", doc["unset"]}, {"variables", doc["variables"]}};
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", Crc32(contents.dump()));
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
  EXPECT_EQ(r.error(), "nvram '" + path + "': cannot be written: No such file or directory");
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
  nlohmann::json flipped = {
      {"tokens", goodDoc["tokens"]}, {"unset", goodDoc["unset"]}, {"variables", goodDoc["variables"]}};
  flipped["tokens"]["platform"]["1113"] = "03";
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
      {"a number larger than any double",
       replaced("\"version\": 2", "\"version\": 1" + std::string(400, '0')),
       "truncated or not JSON: number overflow parsing '1000*"},
      {"a value nested 100000 levels",
       replaced("\"1113\": \"01\"", "\"1113\": " + std::string(100000, '[') + std::string(100000, ']')),
       "nested deeper than 64 levels at byte *"},
      {"wrong format", replaced("corvanix-nvram", "other-nvram"),
       "not a corvanix-nvram file (format \"other-nvram\")"},
      {"not an object", "[1, 2, 3]", "not a corvanix-nvram file (not a JSON object)"},
      {"wrong version", replaced("\"version\": 2", "\"version\": 3"),
       "version 3 is not supported (expected 2)"},
      {"no variables", replaced("\"variables\"", "\"variable\""), "no 'variables' object"},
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

TEST_F(TokenStoreTest, SetupContentsWithAGoodChecksumAreStillChecked) {
  const std::string setup = std::string(2 * 0x0CD4, '0');
  struct Case {
    const char* what;
    nlohmann::json variables, unset, tokens;
    std::string error;
  };
  const nlohmann::json noTokens = {{"platform", nlohmann::json::object()}, {"mfg", nlohmann::json::object()}};
  const Case cases[] = {
      {"short Setup",
       {{"Setup", setup.substr(2)}},
       nlohmann::json::array(),
       noTokens,
       "variable 'Setup': not 3284 hex bytes"},
      {"other variable",
       {{"Setup", setup}, {"Boot", "00"}},
       nlohmann::json::array(),
       noTokens,
       "unknown variable 'Boot'"},
      {"no Setup", nlohmann::json::object(), nlohmann::json::array(), noTokens, "no variable 'Setup'"},
      {"unset token not in Setup",
       {{"Setup", setup}},
       {1113},
       noTokens,
       "'unset' entry 1113 is not a token of \"Setup\""},
      {"record of a Setup token",
       {{"Setup", setup}},
       nlohmann::json::array(),
       {{"platform", {{"1042", "02"}}}, {"mfg", nlohmann::json::object()}},
       "token 'platform.1042' lives in variable 'Setup', not in a record"},
  };
  for (const Case& c : cases) {
    nlohmann::json contents = {{"tokens", c.tokens}, {"unset", c.unset}, {"variables", c.variables}};
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", Crc32(contents.dump()));
    nlohmann::json doc = {{"format", "corvanix-nvram"}, {"version", 2},       {"variables", c.variables},
                          {"unset", c.unset},           {"tokens", c.tokens}, {"crc32", crc}};
    WriteAll(path_, doc.dump());
    TokenStore store(SmallFactory());
    auto r = store.Load(path_);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "nvram '" + path_ + "': " + c.error) << c.what;
  }
}

// A file of the records-only version still loads: its records of located tokens go to "Setup".
TEST_F(TokenStoreTest, ARecordsOnlyFileMovesLocatedTokensIntoSetup) {
  nlohmann::json tokens = nlohmann::json::parse(R"({"platform": {"1042": "05", "1113": "01"}, "mfg": {}})");
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08X", Crc32(tokens.dump()));
  WriteAll(path_,
           nlohmann::json{{"format", "corvanix-nvram"}, {"version", 1}, {"tokens", tokens}, {"crc32", crc}}
               .dump());
  TokenStore store(SmallFactory());
  auto r = store.Load(path_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(store.Get(TokenSpace::Platform, 1042, 1).value, Bytes{0x05});
  EXPECT_EQ(store.Current().platform, (TokenStore::SpaceValues{{1113, {0x01}}}));
  ASSERT_TRUE(store.Save(path_).ok());
  EXPECT_EQ(nlohmann::json::parse(ReadAll(path_))["version"], 2);

  tokens["platform"]["1042"] = "0505";
  std::snprintf(crc, sizeof crc, "0x%08X", Crc32(tokens.dump()));
  WriteAll(path_,
           nlohmann::json{{"format", "corvanix-nvram"}, {"version", 1}, {"tokens", tokens}, {"crc32", crc}}
               .dump());
  r = store.Load(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nvram '" + path_ + "': token 'platform.1042': 2 bytes, its value has 1");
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
