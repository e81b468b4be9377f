/*
 * Tests how settings are found, read and written. Paths come from usePaths, or from initSettings
 * by way of an environment lookup; readSettings then fills the keys and switches from key=value
 * lines, and writeSettings replaces the file with what renderSettings returns. Most tests work in
 * a temporary folder of their own and compare exact texts, since file layout and error messages
 * are both part of what is promised. A missing file means a first start, whereas a broken one is
 * an error that must not lead to new keys.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "util/atomic_file.h"
#include "util/hex.h"

namespace varbo {
namespace {

// Public and root keys are 32 bytes, so 64 digits; the private key is 64 bytes, so 128. Each uses
// a different digit, so a mix-up between them would show.
const std::string PUB(64, 'a');
const std::string PRIV(128, 'b');
const std::string ROOT(64, 'c');

// The smallest file that readSettings accepts, as all three keys must be set.
std::string keyLines() { return "public-key=" + PUB + "\nprivate-key=" + PRIV + "\nroot-key=" + ROOT + "\n"; }

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a modifiable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/varbo-settings-XXXXXX";
    dir = ::mkdtemp(pattern);
    settings.usePaths(dir + "/settings", dir + "/transactions", dir + "/state");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is complete on disk
  // before a test goes on to read it. Binary mode keeps line ends as given.
  void writeFile(const std::string& text) { std::ofstream(dir + "/settings", std::ios::binary) << text; }
  std::string readFile() { return readWholeFile(dir + "/settings").value(); }

  std::string dir;
  // Left unset, so logging here notifies nobody.
  UpdateFn update;
  LogSwitches switches;
  Logging logging{switches, update};
  // Built from switches and logging, so it has to come after them.
  Settings settings{switches, logging.settingsLogger};
};

TEST_F(SettingsTest, KeyLinesAloneKeepEverySwitchDefault) {
  writeFile(keyLines());
  ASSERT_TRUE(settings.readSettings());
  EXPECT_TRUE(switches.logGUI && switches.logIsbnLookup && switches.logNetworking && switches.logSettings &&
              switches.logTransactions && settings.encodeWordsOverHex);
  EXPECT_FALSE(switches.logProtocol || switches.logSearch);
  EXPECT_EQ(toHex(*settings.rootKey()), ROOT);
  EXPECT_EQ(toHex(*settings.privateKey()), PRIV);
}

TEST_F(SettingsTest, WrittenFileMatchesTemplateAndReadsBack) {
  // The lines are in a different order from the template and have no blank lines between groups,
  // so the comparison shows that writing uses its own layout and does not copy the input.
  writeFile(keyLines() + "log-protocol=true\nlog-gui=false\nencode-words-over-hex=false\n");
  ASSERT_TRUE(settings.readSettings());
  ASSERT_TRUE(settings.writeSettings());
  std::string expected = keyLines() +
                         "\nlog-gui=false\nlog-isbn-lookup=true\nlog-networking=true\nlog-protocol=true\n"
                         "log-search=false\nlog-settings=true\nlog-transactions=true\n\n"
                         "encode-words-over-hex=false\n";
  EXPECT_EQ(readFile(), expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/settings").c_str(), &st), 0);
  // Only the owner may read or write the file, which holds the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LogSwitches otherSwitches;
  Logging otherLogging{otherSwitches, update};
  Settings other{otherSwitches, otherLogging.settingsLogger};
  // The other two paths can stay empty, because reading settings does not need them.
  other.usePaths(dir + "/settings", "", "");
  ASSERT_TRUE(other.readSettings());
  EXPECT_EQ(other.renderSettings(), expected);
}

struct BadFile {
  const char* name;
  std::string text;
  std::string error;
};

// The parameter comes in through WithParamInterface because SettingsTest already derives from
// testing::Test; TestWithParam would add a second Test base.
class SettingsErrors : public SettingsTest, public testing::WithParamInterface<BadFile> {};

TEST_P(SettingsErrors, StopWithExactText) {
  writeFile(GetParam().text);
  auto status = settings.readSettings();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), GetParam().error);
}

// A bad line stops the reading at once: the RootKey63 file also lacks two keys, yet the length is
// reported. The check for unset keys comes only after the last line. Length is checked before
// digits, so a carriage return makes a 65-character key of wrong length, not an invalid digit.
// Names are not trimmed, which is why "log-gui " with its space is unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsErrors,
    testing::Values(
        BadFile{"SpaceBeforeEquals", keyLines() + "log-gui =true\n", "Unknown setting `log-gui `."},
        BadFile{"CapitalTrue", keyLines() + "log-gui=True\n", "True is not true/false"},
        BadFile{"NoEquals", keyLines() + "stray\n", "Bad settings line `stray`"},
        BadFile{"RootKey63", "root-key=" + std::string(63, 'c') + "\n", "root-key has bad key length."},
        BadFile{"RootKey65", "root-key=" + std::string(65, 'c') + "\n", "root-key has bad key length."},
        BadFile{"RootKeyEmpty", "root-key=\n", "root-key has bad key length."},
        BadFile{"PublicKeyLength", "public-key=ab\n", "public-key has bad key length."},
        BadFile{"PrivateKeyLength", "private-key=" + PUB + "\n", "private-key has bad key length."},
        BadFile{"RootKeyBadDigit", "root-key=" + std::string(63, 'c') + "g\n", "Invalid hexadecimal digit 'g'."},
        BadFile{"NoRootKey", "public-key=" + PUB + "\nprivate-key=" + PRIV + "\n",
                "One of public-key, private-key, root-key is unset."},
        BadFile{"Empty", "", "One of public-key, private-key, root-key is unset."},
        BadFile{"CarriageReturns", "public-key=" + PUB + "\r\n", "public-key has bad key length."},
        BadFile{"Comment", "# comment\n", "Bad settings line `# comment`"},
        BadFile{"UnknownKey", keyLines() + "colour=blue\n", "Unknown setting `colour`."}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, LastValueOfARepeatedKeyWins) {
  // The second root key is in upper case. It is accepted and comes back in lower case, since what
  // is stored is bytes and not text.
  writeFile(keyLines() + "log-search=true\nlog-search=false\nroot-key=" + std::string(64, 'D') + "\n");
  ASSERT_TRUE(settings.readSettings());
  EXPECT_FALSE(switches.logSearch);
  EXPECT_EQ(toHex(*settings.rootKey()), std::string(64, 'd'));
}

TEST_F(SettingsTest, MissingFileIsAFirstStartWithNewKeys) {
  ASSERT_TRUE(settings.readSettings());
  Keys keys = settings.keys();
  ASSERT_TRUE(keys.publicKey && keys.privateKey);
  // Only the key pair can be generated; the root key stays unset on a first start.
  EXPECT_FALSE(keys.rootKey);
  // The usual ed25519 form: the private key ends with the public key.
  EXPECT_TRUE(std::equal(keys.publicKey->begin(), keys.publicKey->end(), keys.privateKey->begin() + 32));
  // Reading alone must not create the file, even when it has just made keys.
  EXPECT_FALSE(std::filesystem::exists(dir + "/settings"));
  EXPECT_NE(logging.logEntryAt(1023).find("not found, generating keys took"), std::string::npos);
}

TEST_F(SettingsTest, UnreadableFileStopsInsteadOfMakingANewIdentity) {
  // A folder in place of the file exists but cannot be read as one, which sets this case apart
  // from a missing file.
  std::filesystem::create_directory(dir + "/settings");
  auto status = settings.readSettings();
  ASSERT_FALSE(status);
  EXPECT_FALSE(settings.keys().publicKey);
}

TEST_F(SettingsTest, ConcurrentWritesLeaveOneCompleteRendering) {
  writeFile(keyLines());
  ASSERT_TRUE(settings.readSettings());
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is copied, because the loop changes it while the threads run.
    writers.emplace_back([&, i] {
      switches.logSearch = i % 2 == 0;
      ASSERT_TRUE(settings.writeSettings());
    });
  }
  for (auto& t : writers) t.join();
  // Whichever write came last, the file is one whole rendering, never a mix or a cut.
  std::string text = readFile();
  // Both possible texts are rendered here, as the threads set the switch to different values and
  // any of them may have written last.
  switches.logSearch = true;
  std::string withSearch = settings.renderSettings();
  switches.logSearch = false;
  EXPECT_TRUE(text == withSearch || text == settings.renderSettings()) << text;
  // The settings file must be the only entry in the folder, so no temporary file of a write was
  // left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(SettingsTest, UpdateSettingsWritesOnlyOnSettingsBit) {
  writeFile(keyLines());
  ASSERT_TRUE(settings.readSettings());
  // With the file gone, its mere existence shows whether updateSettings wrote.
  std::filesystem::remove(dir + "/settings");
  settings.updateSettings(SCState | SCTransactions | SCLog);
  EXPECT_FALSE(std::filesystem::exists(dir + "/settings"));
  settings.updateSettings(SCBootstrapped | SCTransactions | SCSettings);
  EXPECT_EQ(readFile(), settings.renderSettings());
}

// Stands in for the process environment, so the real one does not influence the tests. An unknown
// name gives an empty string, the same as a variable set to nothing. The map is copied into the
// returned function and outlives the call.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// VARBO_DIR takes precedence over HOME. The varbo folder below it is created on the way, open to
// its owner alone, and as it holds no settings yet the switches keep their defaults.
TEST_F(SettingsTest, VarboDirHoldsAllThreeFiles) {
  ASSERT_TRUE(settings.initSettings(fakeEnv({{"VARBO_DIR", dir}, {"HOME", dir + "/home"}})));
  EXPECT_EQ(settings.settingsFile(), dir + "/varbo/settings");
  EXPECT_EQ(settings.transactionsFile(), dir + "/varbo/transactions");
  EXPECT_EQ(settings.stateFile(), dir + "/varbo/state");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/varbo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(switches.logGUI);
  EXPECT_FALSE(switches.logProtocol);
}

TEST_F(SettingsTest, XdgValuesAreExpandedOrIgnored) {
  // The three variables cover three rules: a leading ~ and $HOME are replaced by the home folder,
  // while a relative path is ignored in favour of the default below it.
  std::string home = dir + "/home";
  ASSERT_TRUE(settings.initSettings(fakeEnv({{"HOME", home},
                                             {"XDG_CONFIG_HOME", "~/conf"},
                                             {"XDG_DATA_HOME", "relative/data"},
                                             {"XDG_CACHE_HOME", "$HOME/cache"}})));
  EXPECT_EQ(settings.settingsFile(), home + "/conf/varbo/settings");
  EXPECT_EQ(settings.transactionsFile(), home + "/.local/share/varbo/transactions");
  EXPECT_EQ(settings.stateFile(), home + "/cache/varbo/state");
}

TEST_F(SettingsTest, RelativeVarboDirIsIgnoredWithAWarning) {
  std::string home = dir + "/home";
  const std::string warning = "Ignoring VARBO_DIR of n1: not an absolute path. Using " + home + "/.config/varbo, " +
                              home + "/.local/share/varbo and " + home + "/.cache/varbo instead.";
  for (const std::string& value : std::vector<std::string>{"n1", "~/n1", dir + "/abs"}) {
    SCOPED_TRACE(value);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(settings.initSettings(fakeEnv({{"VARBO_DIR", value}, {"HOME", home}})));
    std::string err = ::testing::internal::GetCapturedStderr();
    bool logged = false;
    // The whole log is searched, as other messages may follow the warning. Entries also survive
    // from one value to the next, so after "n1" the flag would be true for the later values too;
    // that is why it is checked only for "n1", which has to come first.
    for (int i = 0; i < logEntriesKept; ++i) {
      logged = logged || logging.logEntryAt(i).find("[SETTINGS] " + warning + "\n") != std::string::npos;
    }
    if (value == "n1") {
      EXPECT_EQ(settings.settingsFile(), home + "/.config/varbo/settings");
      EXPECT_EQ(settings.stateFile(), home + "/.cache/varbo/state");
      EXPECT_EQ(err, "varbo: " + warning + "\n");
      EXPECT_TRUE(logged);
    } else {
      // "~/n1" counts as absolute once expanded, so it is used without a warning.
      std::string base = value == "~/n1" ? home + "/n1" : value;
      EXPECT_EQ(settings.transactionsFile(), base + "/varbo/transactions");
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(SettingsTest, XdgFallsBackToTheNextCandidate) {
  // No folder can be created below a regular file, so this candidate fails whatever the
  // permissions are.
  std::ofstream(dir + "/blocker") << "a file where a folder should be";
  // The candidates are tried in order: the blocked folder fails, the relative entry of the
  // colon-separated list is skipped, and the fallback is created and used.
  auto path = xdgFilePath(XdgKind::Config, "varbo/settings",
                          fakeEnv({{"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/blocker"},
                                   {"XDG_CONFIG_DIRS", "relative:" + dir + "/fallback"}}));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir + "/fallback/varbo/settings");
  // The cache has no list of further folders here, so the error names the single one that was
  // tried.
  auto none = xdgFilePath(XdgKind::Cache, "varbo/state", fakeEnv({{"HOME", dir + "/blocker"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Could not create any of the folders " + dir + "/blocker/.cache/varbo.");
}

}  // namespace
}  // namespace varbo
