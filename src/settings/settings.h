#pragma once
// The settings record: this computer's key pair, the collection's root key, the log switches, the
// preferred text form of keys and the paths of the program's three files.
//
// Threads: switches are atomics, readable anywhere. Keys are replaced whole under a lock and read
// as copies, so no reader sees a key half replaced. Paths are set once by initSettings (or
// usePaths) before other threads exist and are read-only afterwards.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "logger/logger.h"
#include "settings/xdg.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/subsystem_change.h"

namespace varbo {

using PublicKey = std::array<uint8_t, 32>;
// The ed25519 private key in its usual 64-byte form: the seed followed by the public key.
using PrivateKey = std::array<uint8_t, 64>;

struct Keys {
  std::optional<PublicKey> publicKey;
  std::optional<PrivateKey> privateKey;
  std::optional<PublicKey> rootKey;
};

class Settings {
 public:
  // `switches` are the record's log fields (shared with the loggers); both arguments outlive this.
  Settings(LogSwitches& switches, Logger& settingsLogger);

  LogSwitches& switches;
  std::atomic<bool> encodeWordsOverHex{false};

  // Sets the switch defaults and the three file paths (VARBO_DIR, then XDG).
  [[nodiscard]] Status initSettings(const EnvLookup& env = processEnvironment());
  // For tests and tools: the switch defaults and explicit paths, no environment.
  void usePaths(std::string settingsFile, std::string transactionsFile, std::string stateFile);

  // Fills keys and switches from the settings file. Only a file that does not exist means a first
  // start (a new key pair, no root key); any other failure to read is returned.
  [[nodiscard]] Status readSettings();
  // Replaces the file atomically with the whole record; one write at a time.
  [[nodiscard]] Status writeSettings();
  // The change handler: writes the file on SCSettings.
  void updateSettings(SubsystemChange change);

  // The file text for the current record.
  std::string renderSettings() const;

  Keys keys() const;
  std::optional<PublicKey> publicKey() const { return keys().publicKey; }
  std::optional<PrivateKey> privateKey() const { return keys().privateKey; }
  std::optional<PublicKey> rootKey() const { return keys().rootKey; }
  void setKeys(const Keys& keys);
  void setRootKey(const PublicKey& rootKey);

  const std::string& settingsFile() const { return settingsFile_; }
  const std::string& transactionsFile() const { return transactionsFile_; }
  const std::string& stateFile() const { return stateFile_; }

 private:
  void setDefaults();
  [[nodiscard]] Status parseSettings(const std::string& text);

  Logger& log_;
  std::string settingsFile_;
  std::string transactionsFile_;
  std::string stateFile_;
  mutable Mutex keysLock_;
  Keys keys_ GUARDED_BY(keysLock_);
  Mutex writeLock_;
};

// Sets `flag` from "true" or "false"; any other value is an error naming it.
[[nodiscard]] Status setBooleanFromString(std::atomic<bool>& flag, const std::string& value);

// A new ed25519 key pair from the system's secure random source.
[[nodiscard]] Result<std::pair<PublicKey, PrivateKey>> generateKeyPair();

}  // namespace varbo
