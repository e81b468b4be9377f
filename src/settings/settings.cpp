/*
 * Turns the record of keys and switches into a text of name=value lines and back, and settles
 * where the program's three files live. initSettings or usePaths must run first, since they set
 * the paths and the switch defaults; readSettings then lays the file's values over those defaults,
 * or makes a key pair when there is no file. Writing takes writeLock_ and, inside it, keysLock_
 * for the copy of the keys; nothing here takes the two the other way round, which would risk a
 * deadlock.
 */
#include "settings/settings.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "util/atomic_file.h"
#include "util/duration.h"
#include "util/hex.h"

namespace varbo {

Settings::Settings(LogSwitches& switches, Logger& settingsLogger) : switches(switches), log_(settingsLogger) {}

// These values stay in force for a switch the settings file does not mention, because
// parseSettings sets only those it finds.
void Settings::setDefaults() {
  switches.logGUI = true;
  switches.logIsbnLookup = true;
  switches.logNetworking = true;
  switches.logProtocol = false;
  switches.logSearch = false;
  switches.logSettings = true;
  switches.logTransactions = true;
  encodeWordsOverHex = true;
}

Status Settings::initSettings(const EnvLookup& env) {
  setDefaults();
  EnvLookup lookup = env;
  // VARBO_DIR stands in for all three XDG home folders: with /tmp/t the settings path becomes
  // /tmp/t/varbo/settings, provided that folder can be made. setenv must not run while another
  // thread reads the environment, so this belongs before threads start.
  if (std::string dir = env("VARBO_DIR"); !dir.empty()) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      if (::setenv(name, dir.c_str(), 1) != 0) return fail(std::string("Cannot set ") + name + ".");
    }
    // The lookup reads the three variables again, now holding VARBO_DIR.
    lookup = [env, dir](std::string_view name) {
      // Needed beside setenv because env may be injected and need not read the process environment
      // at all.
      if (name == "XDG_CONFIG_HOME" || name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME") return dir;
      return env(name);
    };
    log_.log("Using VARBO_DIR of", dir);
  }
  auto settingsFile = xdgFilePath(XdgKind::Config, "varbo/settings", lookup);
  if (!settingsFile) return std::unexpected(settingsFile.error());
  auto transactionsFile = xdgFilePath(XdgKind::Data, "varbo/transactions", lookup);
  if (!transactionsFile) return std::unexpected(transactionsFile.error());
  auto stateFile = xdgFilePath(XdgKind::Cache, "varbo/state", lookup);
  if (!stateFile) return std::unexpected(stateFile.error());
  // The members change only once all three lookups have worked, so a failure leaves the earlier
  // paths in place.
  settingsFile_ = *settingsFile;
  transactionsFile_ = *transactionsFile;
  stateFile_ = *stateFile;
  if (std::string dir = env("VARBO_DIR"); !dir.empty() && !usableXdgValue(dir, env)) {
    // The lookup drops a relative folder, as it does any XDG value; a script that meant a test
    // folder must learn that it is working on the user's own catalogue.
    std::string text = "Ignoring VARBO_DIR of " + dir + ": not an absolute path. Using " + folderOf(settingsFile_) +
                       ", " + folderOf(transactionsFile_) + " and " + folderOf(stateFile_) + " instead.";
    log_.log(text);
    std::fprintf(stderr, "varbo: %s\n", text.c_str());
  }
  log_.log("Initialized setting paths");
  return {};
}

void Settings::usePaths(std::string settingsFile, std::string transactionsFile, std::string stateFile) {
  setDefaults();
  settingsFile_ = std::move(settingsFile);
  transactionsFile_ = std::move(transactionsFile);
  stateFile_ = std::move(stateFile);
}

Result<std::pair<PublicKey, PrivateKey>> generateKeyPair() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return fail("Failed to initialise the cryptography library.");
  std::pair<PublicKey, PrivateKey> pair;
  if (crypto_sign_keypair(pair.first.data(), pair.second.data()) != 0) return fail("Failed to generate keys.");
  return pair;
}

// The match is exact: "True", or "true" with a trailing space, is an error, and the flag then
// keeps its value.
Status setBooleanFromString(std::atomic<bool>& flag, const std::string& value) {
  if (value == "true") {
    flag = true;
  } else if (value == "false") {
    flag = false;
  } else {
    return fail(value + " is not true/false");
  }
  return {};
}

Status Settings::readSettings() {
  Stopwatch watch;
  auto text = readWholeFile(settingsFile_);
  if (!text) {
    // Only a missing file is a first start. Any other failure (no permission, a folder in its
    // place, an I/O error) must stop start-up: a fresh identity would later be written over the
    // real one by a bootstrap.
    if (!text.error().notFound) return std::unexpected(text.error().error);
    auto pair = generateKeyPair();
    if (!pair) {
      log_.log("Failed to generate keys");
      return std::unexpected(pair.error());
    }
    {
      // The pair was made before taking the lock, so readers wait only for two assignments. It
      // lives in memory alone until writeSettings runs.
      LockGuard lock(keysLock_);
      keys_.publicKey = pair->first;
      keys_.privateKey = pair->second;
    }
    log_.log(settingsFile_, "not found, generating keys took", watch.elapsed());
    return {};
  }
  if (auto status = parseSettings(*text); !status) return status;
  log_.log("Loaded from", settingsFile_, "took", watch.elapsed());
  return {};
}

// Lines take effect as they are read: a repeated name ends up with its last value, and an error
// further down leaves the lines above it applied.
Status Settings::parseSettings(const std::string& text) {
  struct KeyField {
    const char* name;
    size_t bytes;
  };
  auto setKey = [&](const std::string& name, const std::string& value, size_t bytes) -> Status {
    // This check makes the copies below fit: 32 bytes need 64 digits and 64 bytes need 128, so the
    // decoded bytes fill the array and cannot run past it.
    if (value.size() != bytes * 2) return fail(name + " has bad key length.");
    auto decoded = fromHex(value);
    if (!decoded) return std::unexpected(decoded.error());
    // Each key is set under its own lock, so during a load a reader may see one new key beside an
    // old one.
    LockGuard lock(keysLock_);
    if (name == "private-key") {
      PrivateKey key;
      std::copy(decoded->begin(), decoded->end(), key.begin());
      keys_.privateKey = key;
    } else {
      PublicKey key;
      std::copy(decoded->begin(), decoded->end(), key.begin());
      (name == "root-key" ? keys_.rootKey : keys_.publicKey) = key;
    }
    return {};
  };
  const std::pair<const char*, std::atomic<bool>*> flags[] = {
      {"log-gui", &switches.logGUI},
      {"log-isbn-lookup", &switches.logIsbnLookup},
      {"log-networking", &switches.logNetworking},
      {"log-protocol", &switches.logProtocol},
      {"log-search", &switches.logSearch},
      {"log-settings", &switches.logSettings},
      {"log-transactions", &switches.logTransactions},
      {"encode-words-over-hex", &encodeWordsOverHex},
  };

  size_t start = 0;
  // With <= the text after the last line feed is read too. For "a=b\n" the second round starts at
  // 4, finds an empty line, skips it and moves start to 5, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Only the first "=" separates; any later one belongs to the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("Bad settings line `" + line + "`");
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "root-key" || key == "public-key") {
      if (auto status = setKey(key, value, 32); !status) return status;
      continue;
    }
    if (key == "private-key") {
      if (auto status = setKey(key, value, 64); !status) return status;
      continue;
    }
    bool known = false;
    for (const auto& [name, flag] : flags) {
      if (key == name) {
        if (auto status = setBooleanFromString(*flag, value); !status) return status;
        known = true;
        break;
      }
    }
    if (!known) return fail("Unknown setting `" + key + "`.");
  }
  // Parsing does not clear the record first, so a key that was set before this call also satisfies
  // the check.
  Keys k = keys();
  if (!k.publicKey || !k.privateKey || !k.rootKey) {
    return fail("One of public-key, private-key, root-key is unset.");
  }
  return {};
}

// The names must match those parseSettings knows, since it refuses unknown ones; the blank lines
// it skips. The keys come from one copy and belong together, while the switches are loaded one by
// one and may change in between.
std::string Settings::renderSettings() const {
  Keys k = keys();
  auto hexOf = [](const auto& key) { return key ? toHex(std::span<const uint8_t>(*key)) : std::string(); };
  auto flag = [](const std::atomic<bool>& b) { return b.load() ? "true" : "false"; };
  std::string out;
  out += "public-key=" + hexOf(k.publicKey) + "\n";
  out += "private-key=" + hexOf(k.privateKey) + "\n";
  out += "root-key=" + hexOf(k.rootKey) + "\n";
  out += "\n";
  out += std::string("log-gui=") + flag(switches.logGUI) + "\n";
  out += std::string("log-isbn-lookup=") + flag(switches.logIsbnLookup) + "\n";
  out += std::string("log-networking=") + flag(switches.logNetworking) + "\n";
  out += std::string("log-protocol=") + flag(switches.logProtocol) + "\n";
  out += std::string("log-search=") + flag(switches.logSearch) + "\n";
  out += std::string("log-settings=") + flag(switches.logSettings) + "\n";
  out += std::string("log-transactions=") + flag(switches.logTransactions) + "\n";
  out += "\n";
  out += std::string("encode-words-over-hex=") + flag(encodeWordsOverHex) + "\n";
  return out;
}

Status Settings::writeSettings() {
  // One write at a time: the file always ends up holding the record of the last write.
  LockGuard lock(writeLock_);
  Stopwatch watch;
  // Rendering happens under writeLock_ too: a text rendered before the lock could be older than
  // the one already written and replace it.
  Status status = writeFileAtomically(settingsFile_, renderSettings());
  log_.log("Writing", settingsFile_, "took", watch.elapsed());
  return status;
}

void Settings::updateSettings(SubsystemChange change) {
  if (!change.Is(SCSettings)) return;
  // The "Writing" line does not tell a failed write from a good one.
  if (auto status = writeSettings(); !status) log_.log("Failed to write settings:", status.error());
}

// publicKey(), privateKey() and rootKey() each take a fresh copy through here. Code that needs
// keys that belong together must call keys() once, as setKeys may run between two calls.
Keys Settings::keys() const {
  LockGuard lock(keysLock_);
  return keys_;
}

// Replaces all three keys, so one that is absent in the argument becomes absent in the record.
// Only memory changes; the file follows with the next writeSettings.
void Settings::setKeys(const Keys& keys) {
  LockGuard lock(keysLock_);
  keys_ = keys;
}

void Settings::setRootKey(const PublicKey& rootKey) {
  LockGuard lock(keysLock_);
  keys_.rootKey = rootKey;
}

}  // namespace varbo
