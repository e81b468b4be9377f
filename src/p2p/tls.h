#pragma once
// The TLS 1.3 secure channel ("/tls/1.0.0"). Each side presents a fresh self-signed ECDSA P-256
// certificate whose libp2p extension carries its identity key and that key's signature over the
// certificate key; both sides require and check the other's certificate (mutual authentication).
// Application protocol "libp2p" only, so the muxer is always negotiated afterwards.

#include <memory>
#include <optional>
#include <vector>

#include "p2p/byte_stream.h"
#include "p2p/keys.h"
#include "p2p/noise.h"
#include "p2p/peer_id.h"
#include "util/result.h"

namespace varbo::p2p {

inline constexpr std::string_view TLS_PROTOCOL = "/tls/1.0.0";

// Runs the handshake on `conn` (the dialler is the client) and returns the encrypted stream.
// Fails when the peer's certificate is missing, malformed, expired, not self-signed, its extension's
// signature does not verify, or (as client) it names another peer than `expectedPeer`.
[[nodiscard]] Result<SecureSession> tlsHandshake(std::unique_ptr<ByteStream> conn, const PrivateKey& identity,
                                                 bool client, const std::optional<PeerId>& expectedPeer);

// A fresh certificate for `identity` as the handshake presents it, for other TLS stacks (QUIC's):
// the certificate and its PKCS#8 private key, both DER.
struct Libp2pCertificate {
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> privateKey;
};
[[nodiscard]] Result<Libp2pCertificate> makeLibp2pCertificate(const PrivateKey& identity);

// A plain TLS client channel (as under a "/wss" WebSocket): the server's certificate must chain to the
// system's certificate authorities, or to those in `caFile` when it is not empty, and name `hostName`
// (a DNS name or an IP address). Bounded by the deadline already set on `conn`.
[[nodiscard]] Result<std::unique_ptr<ByteStream>> tlsClientChannel(std::unique_ptr<ByteStream> conn,
                                                                   const std::string& hostName,
                                                                   const std::string& caFile);

// Checks a DER certificate as a peer's would be checked and returns the peer's identity. For tests.
[[nodiscard]] Result<std::pair<PeerId, PublicKey>> verifyLibp2pCertificate(std::span<const uint8_t> der);

}  // namespace varbo::p2p
