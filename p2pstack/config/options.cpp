// The option constructors: each changes the record or refuses with a plain text.
#include <fmt/format.h>

#include "util/random.h"
#include "p2pstack/config/config.h"
#include "p2pstack/p2p/host/basic/nat_manager.h"
#include "p2pstack/p2p/net/swarm/black_hole_detector.h"

namespace p2p::config {

namespace util = vantle::util;
using util::Error;
using util::Status;

// Runs the options in order and stops at the first refusal. Changes made before it stay in the
// record, so a Config whose Apply failed may be half configured. Order matters: an option that
// checks a field sees only what ran earlier. Empty options are skipped, as they hold nothing to
// call.
Status Config::Apply(const std::vector<Option>& opts) {
  for (const auto& o : opts) {
    if (!o) continue;
    if (Status st = o(*this); !st.ok()) return st;
  }
  return {};
}

// The list goes back through Apply, so chains may nest, and a refusal inside a chain ends the
// outer list as well.
Option ChainOptions(std::vector<Option> opts) {
  return [opts = std::move(opts)](Config& c) { return c.Apply(opts); };
}

// Texts are parsed when the option runs, not when it is built. Each address is appended as soon as
// it parses: with a good first and a bad second text, the first is already in ListenAddrs when the
// error comes back.
Option ListenAddrStrings(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)](Config& c) -> Status {
    for (const auto& a : addrs) {
      VTRY_ASSIGN(auto m, multiaddr::Multiaddr::FromString(a));
      c.ListenAddrs.push_back(std::move(m));
    }
    return {};
  };
}

Option ListenAddrs(std::vector<multiaddr::Multiaddr> addrs) {
  return [addrs = std::move(addrs)](Config& c) -> Status {
    c.ListenAddrs.insert(c.ListenAddrs.end(), addrs.begin(), addrs.end());
    return {};
  };
}

Option Identity(crypto::PrivKeyPtr key) {
  return [key = std::move(key)](Config& c) -> Status {
    // Tests the stored key, not whether an Identity ran before, so a null key leaves the slot open
    // for a later one. Peerstore and ConnectionManager below test their pointers the same way.
    if (c.PeerKey) return Error::New("cannot specify multiple identities");
    c.PeerKey = key;
    return {};
  };
}

Option SecurityOption(network::ProtocolID id, SecurityConstructor ctor) {
  return [id = std::move(id), ctor = std::move(ctor)](Config& c) -> Status {
    if (c.Insecure) return Error::New("cannot use security transports with an insecure libp2p configuration");
    c.SecurityTransports.push_back(Security{id, ctor});
    return {};
  };
}

Option Muxer(network::ProtocolID id, std::shared_ptr<network::Multiplexer> m) {
  return [id = std::move(id), m = std::move(m)](Config& c) -> Status {
    c.Muxers.push_back(upgrader::StreamMuxer{id, m});
    return {};
  };
}

Option Transport(TransportConstructor ctor, std::vector<TransportOption> opts) {
  return [ctor = std::move(ctor), opts = std::move(opts)](Config& c) -> Status {
    uint8_t b[8];
    VTRY(util::RandomBytes(b));
    uint64_t n = 0;
    // Folds the eight random bytes into one number, first byte highest: six zeros, then 1 and 2,
    // give 1 * 256 + 2 = 258. In the name it tells apart registrations made from the same
    // constructor.
    for (uint8_t x : b) n = (n << 8) | x;
    TransportRegistration reg{fmt::format("transportopt_{}", n), ctor, {}};
    // An empty optionType means that the constructor takes no options. Without this check the loop
    // would report a mismatch against an empty type name.
    if (!opts.empty() && ctor.optionType.empty()) return Error::New("transport constructor doesn't take any options");
    for (const auto& o : opts) {
      if (o.type != ctor.optionType) {
        return Error::New(fmt::format("transport option of type {} not assignable to {}", o.type, ctor.optionType));
      }
      reg.options.push_back(o.value);
    }
    // Reached only when each given option matched, so a refused transport leaves Transports as it
    // was.
    c.Transports.push_back(std::move(reg));
    return {};
  };
}

Option EnableQUICDatagrams() {
  return [](Config& c) -> Status {
    c.QUICDatagramsEnabled = true;
    return {};
  };
}

Option NATManager(NATManagerC ctor) {
  return [ctor = std::move(ctor)](Config& c) -> Status {
    if (c.NATManager) return Error::New("cannot specify multiple NATManagers");
    c.NATManager = ctor;
    return {};
  };
}

Option NATPortMap() {
  // Goes through NATManager to meet the same duplicate check: after an explicit manager this
  // option is refused.
  return [](Config& c) { return NATManager(basichost::NATManagerConstructor())(c); };
}

Option EnableNATService() {
  return [](Config& c) -> Status {
    c.AutoNATConfig.EnableService = true;
    return {};
  };
}

Option EnableHolePunching(std::vector<holepunch::Option> opts) {
  return [opts = std::move(opts)](Config& c) -> Status {
    c.EnableHolePunching = true;
    // Replaces the options of an earlier call instead of adding to them.
    c.HolePunchingOptions = opts;
    return {};
  };
}

Option WithDialTimeout(util::Duration d) {
  return [d](Config& c) -> Status {
    if (d <= util::Duration::zero()) return Error::New("dial timeout needs to be non-negative");
    c.DialTimeout = d;
    return {};
  };
}

Option EnableRelay() {
  return [](Config& c) -> Status {
    c.RelayCustom = true;
    c.Relay = true;
    return {};
  };
}

Option ConnectionGater(std::shared_ptr<connmgr::ConnectionGater> g) {
  return [g = std::move(g)](Config& c) -> Status {
    if (c.ConnectionGater) {
      return Error::New(
          "cannot configure multiple connection gaters, or cannot configure both Filters and ConnectionGater");
    }
    c.ConnectionGater = g;
    return {};
  };
}

Option UDPBlackHoleSuccessCounter(std::shared_ptr<swarm::BlackHoleSuccessCounter> counter) {
  return [counter = std::move(counter)](Config& c) -> Status {
    c.UDPBlackHoleSuccessCounter = counter;
    // Set even for a null counter, so that a null passed on purpose differs from an option never
    // used.
    c.CustomUDPBlackHoleSuccessCounter = true;
    return {};
  };
}

Option IPv6BlackHoleSuccessCounter(std::shared_ptr<swarm::BlackHoleSuccessCounter> counter) {
  return [counter = std::move(counter)](Config& c) -> Status {
    c.IPv6BlackHoleSuccessCounter = counter;
    c.CustomIPv6BlackHoleSuccessCounter = true;
    return {};
  };
}

Option AddrsFactory(basichost::AddrsFactory f) {
  return [f = std::move(f)](Config& c) -> Status {
    if (c.AddrsFactory) return Error::New("cannot specify multiple address factories");
    c.AddrsFactory = f;
    return {};
  };
}

Option ResourceManager(std::shared_ptr<network::ResourceManager> rm) {
  return [rm = std::move(rm)](Config& c) -> Status {
    if (c.ResourceManager) return Error::New("cannot configure multiple resource managers");
    c.ResourceManager = rm;
    return {};
  };
}

Option ConnectionManager(std::shared_ptr<connmgr::ConnManager> cm) {
  return [cm = std::move(cm)](Config& c) -> Status {
    if (c.ConnManager) return Error::New("cannot specify multiple connection managers");
    c.ConnManager = cm;
    return {};
  };
}

Option Peerstore(std::shared_ptr<peerstore::Peerstore> ps) {
  return [ps = std::move(ps)](Config& c) -> Status {
    if (c.Peerstore) return Error::New("cannot specify multiple peerstore options");
    c.Peerstore = ps;
    return {};
  };
}

// The order of the checks decides the message: with metrics disabled, a null reg is reported as
// disabled metrics. Only the bare pointer is captured, so the option does not keep the registry
// alive.
Option PrometheusRegisterer(prometheus::Registry* reg) {
  return [reg](Config& c) -> Status {
    if (c.DisableMetrics) return Error::New("cannot set registerer when metrics are disabled");
    if (c.PrometheusRegisterer) return Error::New("registerer already set");
    if (!reg) return Error::New("registerer cannot be nil");
    c.PrometheusRegisterer = reg;
    return {};
  };
}

Option SeqFloorFile(std::string path) {
  return [path = std::move(path)](Config& c) -> Status {
    // Stores the path only; the file is neither opened nor checked here, so a bad one is not
    // reported by this option.
    c.SeqFloorFile = path;
    return {};
  };
}

}  // namespace p2p::config
