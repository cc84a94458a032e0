// Device descriptions come from whichever host answered the search: the XML walk and
// the URL checks must take any document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2pstack/p2p/net/nat/device_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::nat;
  static const HTTPURL kLocation = *ParseHTTPURL("http://192.168.1.1:5000/rootDesc.xml");
  auto root = ParseDeviceDescription(std::string_view(reinterpret_cast<const char*>(data), size), kLocation);
  if (root) {
    VisitServices(root->device, [](const UPnPService& s) { (void)s.control_url.String(); });
  }
  return 0;
}
