#pragma once
// What the host tests share: hosts on loopback with fresh Ed25519 identities, and an echo handler.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/host.h"

namespace varbo::p2p::testing {

inline HostConfig loopbackConfig(const std::string& listen = "/ip4/127.0.0.1/tcp/0") {
  HostConfig config;
  config.listenAddrs = {listen};
  config.identity = PrivateKey::generateEd25519();
  return config;
}

inline std::unique_ptr<Host> makeHost(HostConfig config = loopbackConfig()) {
  auto host = Host::create(std::move(config));
  EXPECT_TRUE(host) << host.error().text();
  return host ? std::move(*host) : nullptr;
}

inline PeerInfo infoOf(const Host& host) { return {host.peerId(), host.listenAddrs()}; }

inline std::vector<uint8_t> readAll(ByteStream& s) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

// Sends back what it read, then ends the stream.
inline void echo(std::shared_ptr<Stream> s) {
  auto data = readAll(*s);
  if (s->write(data)) (void)s->close();
}

}  // namespace varbo::p2p::testing
