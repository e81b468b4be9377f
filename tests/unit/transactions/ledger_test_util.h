#pragma once
// Shared pieces of the ledger tests: key pairs from seeds, signed transactions at chosen times, a
// temporary folder, and one simulated computer (settings, loggers and a ledger of its own).

#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "settings/settings.h"
#include "transactions/ledger.h"
#include "transactions/transaction.h"
#include "util/atomic_file.h"
#include "util/hex.h"

namespace varbo::testing {

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
  std::string hex() const { return toHex(publicKey); }
};

inline KeyPair keyFromSeed(uint8_t fill) {
  initCrypto();
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  KeyPair pair;
  crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data());
  return pair;
}

inline Transaction signedAt(const KeyPair& key, std::string subject, std::string field, std::string value,
                            int64_t time) {
  return signedTransaction(std::move(subject), std::move(field), std::move(value), key.publicKey, time,
                           key.privateKey);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varbo-ledger-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One computer of a collection: its own settings (files under `dir`), loggers and ledger. Records
// every announced change except the log's own.
class Computer {
 public:
  Computer(const std::string& dir, const KeyPair& own, const PublicKey& root)
      : update([this](SubsystemChange change) {
          if (change == SCLog) return;
          std::lock_guard lock(changesLock);
          changes.push_back(change);
        }),
        logging(switches, update),
        settings(switches, logging.settingsLogger),
        ledger((init(dir, own, root), settings), logging.transactionsLogger, update) {}

  // The transactions logger's messages, oldest first, without the time and the prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < logEntriesKept; ++i) {
      std::string entry = logging.logEntryAt(i);
      auto at = entry.find("[TRANSACTIONS] ");
      if (at == std::string::npos) continue;
      std::string message = entry.substr(at + 15);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      lines.push_back(message);
    }
    return lines;
  }

  std::vector<SubsystemChange> takeChanges() {
    std::lock_guard lock(changesLock);
    return std::exchange(changes, {});
  }

  std::mutex changesLock;
  std::vector<SubsystemChange> changes;
  UpdateFn update;
  LogSwitches switches;
  Logging logging;
  Settings settings;
  Ledger ledger;

 private:
  int init(const std::string& dir, const KeyPair& own, const PublicKey& root) {
    settings.usePaths(dir + "/settings", dir + "/transactions", dir + "/state");
    settings.setKeys(Keys{own.publicKey, own.privateKey, root});
    return 0;
  }
};

inline std::string readFile(const std::string& path) {
  auto text = readWholeFile(path);
  return text ? *text : std::string("<unreadable>");
}

}  // namespace varbo::testing
