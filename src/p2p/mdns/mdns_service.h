#pragma once
// Multicast-DNS discovery on the host's interfaces: announces our peer ID and multiaddrs under a
// service tag and reports the peers that announce under the same tag, in the two shapes that
// DiscoveryEngine describes. It owns an Asio io_context and the one thread that runs it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/mdns/discovery_engine.h"
#include "util/result.h"

namespace varbo::mdns {

struct MdnsOptions {
  std::string serviceTag = "/varbo/1";
  std::string peerId;                    // our peer ID as text, e.g. "12D3KooW..."
  std::vector<std::string> listenAddrs;  // e.g. "/ip4/10.0.0.2/tcp/4001"; "/ip4/0.0.0.0/..." expands
  bool useIpv4 = true;
  bool useIpv6 = true;
  // Interfaces to run on, by name; empty means every interface that is up and multicast-capable
  // (loopback too, when it has the multicast flag). The interfaces are listed once, at start: wildcard listen addresses expand to
  // the addresses they had then, and the subnet rule for announced addresses uses those subnets.
  std::vector<std::string> interfaceNames;
  // Optional. One sentence per trouble that does not stop discovery (an interface that cannot join
  // the group, a failed send); called on the thread calling start() while it runs, later on the I/O
  // thread. Must not block.
  std::function<void(const std::string&)> onWarning;
};

// Called once per newly found peer (see DiscoveryEngine for "new"), in the order found, on the
// service's one notification thread (never its I/O thread, so calls never overlap). It may block: the
// I/O thread keeps answering, and up to MAX_KNOWN_PEERS reports wait meanwhile (more are dropped with a
// warning). It must not call stop(). Reports queued at stop() are still delivered; none after it.
using PeerFoundFn = std::function<void(const FoundPeer&)>;

class MdnsService {
 public:
  // Binds UDP port 5353 on IPv4 and/or IPv6 (address reuse on, as every responder on a host shares it),
  // joins 224.0.0.251 and ff02::fb on the chosen interfaces and starts probing, announcing and
  // browsing. Fails if no socket could be bound; an interface that cannot join is skipped.
  static Result<std::unique_ptr<MdnsService>> start(MdnsOptions options, PeerFoundFn onPeerFound);

  // stop() unless already stopped.
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  // Sends the goodbye (our records with TTL 0), closes the sockets, joins the I/O thread, then delivers
  // the queued reports and joins the notification thread. Any thread but the service's own (not from
  // the callback); idempotent.
  void stop();

  // Our random instance label (fixed for the service's life). Any thread.
  std::string instanceLabel() const;

  struct Impl;

 private:
  explicit MdnsService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varbo::mdns
