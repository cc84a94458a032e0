#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::manet {

const vantle::util::Error& ErrEOF = vantle::util::Error::Sentinel("EOF");
const vantle::util::Error& ErrNetClosing =
    vantle::util::Error::Sentinel("use of closed network connection");
const vantle::util::Error& ErrIOTimeout =
    vantle::util::Error::Sentinel("i/o timeout", /*temporary=*/true, /*timeout=*/true);

}  // namespace p2p::manet
