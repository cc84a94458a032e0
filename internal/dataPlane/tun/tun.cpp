/*
 * Opens the TUN device, moves packets through it and applies the creation options. TUN::New wraps
 * the platform device in an Interface and runs the options before it returns, so callers get
 * either a configured TUN or an error. Packet calls pass from TUN through Interface to the device,
 * with empty input and offsets handled in Interface. Close takes the same path and is also called
 * by the destructor.
 */
#include "internal/dataPlane/tun/tun.h"

#include <fmt/format.h>

#include "internal/dataPlane/tun/tun_log.h"
#include "platform/command.h"
#include "platform/net_config.h"

namespace vantle::dataplane::tun {
// The member name is declared before device_ and so is initialised first, while the parameter
// still owns the device. Swapping the two declarations would call Name() through a moved-from
// pointer.
Interface::Interface(std::unique_ptr<platform::TunDevice> device)
    : name(device->Name()), device_(std::move(device)) {}

util::Result<size_t> Interface::Read(std::span<uint8_t> buffer) { return device_->Read(buffer); }

util::Result<int> Interface::ReadBatch(std::span<const std::span<uint8_t>> buffers,
                                       std::span<size_t> sizes, size_t offset) {
  if (buffers.empty() || sizes.empty()) return 0;
  std::span<uint8_t> first = buffers[0];
  // An offset equal to the length passes and hands the device an empty span; a larger one would
  // make subspan undefined.
  if (first.size() < offset) {
    return util::Errorf("tun read offset {} exceeds buffer length {}", offset, first.size());
  }
  VTRY_ASSIGN(size_t n, device_->Read(first.subspan(offset)));
  sizes[0] = n;
  return 1;
}

util::Result<size_t> Interface::Write(std::span<const uint8_t> packet) {
  if (packet.empty()) return size_t{0};
  return device_->Write(packet);
}

BatchResult Interface::WriteBatch(std::span<const std::span<const uint8_t>> buffers,
                                  size_t offset) {
  // The device coalesces what it can only across one call: the batch goes whole.
  thread_local std::vector<std::span<const uint8_t>> views;
  // The list is kept per thread, so its capacity is reused and writers do not share it. It is
  // cleared again after the write because its spans point into the caller's buffers.
  views.clear();
  for (const auto& b : buffers) {
    // With offset 4, a 4-byte buffer is skipped and a 5-byte one gives a single byte. The returned
    // count covers only the views passed on, so after a skip it is no index into buffers.
    if (b.size() > offset) views.push_back(b.subspan(offset));
  }
  auto w = device_->WriteBatch(views);
  views.clear();
  BatchResult r;
  r.n = static_cast<int>(w.n);
  r.err = std::move(w.err);
  return r;
}

util::Result<size_t> Interface::ReadRawVNet(std::span<uint8_t>) {
  return util::Error::New("raw vnet read is not available");
}

util::Result<size_t> Interface::WriteRawVNet(std::span<const uint8_t>) {
  return util::Error::New("raw vnet write is not available");
}

util::Result<size_t> Interface::WriteRawVNetBatch(std::span<const std::span<const uint8_t>>) {
  return util::Error::New("raw vnet batch write is not available");
}

util::Status Interface::Close() { return device_->Close(); }

TUN::TUN(std::string n, std::unique_ptr<Interface> iface)
    : Iface(std::move(iface)), name(std::move(n)) {}

TUN::~TUN() { (void)Close(); }

util::Result<std::unique_ptr<TUN>> TUN::New(std::string_view name,
                                            const std::vector<Option>& options, bool offload) {
  VTRY_ASSIGN(auto device, platform::TunDevice::Open(name, offload));
  // The name must be read here, before the device is moved into the Interface.
  std::string assigned = device->Name();
  auto iface = std::make_unique<Interface>(std::move(device));
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<TUN> t(new TUN(std::move(assigned), std::move(iface)));
  VTRY(t->Apply(options));  // on failure t goes out of scope and closes the device
  return t;
}

util::Status TUN::Apply(const std::vector<Option>& options) {
  for (const auto& o : options) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (!o) continue;
    VTRY(o(*this));
  }
  return {};
}

std::string TUN::Name() const { return name.empty() ? Iface->Name() : name; }

util::Result<int> TUN::index() const { return platform::LinkIndex(Name()); }

std::string TUN::DNS() const {
  std::lock_guard lk(dnsMu_);
  return dns_;
}

Option Address(std::string address) {
  return [address = std::move(address)](TUN& t) -> util::Status {
    t.Src = detail::CutPrefix(address);
    // Dst follows Src only while it is empty, so an explicit DestAddress holds whether it runs
    // before or after this option.
    if (t.Dst.empty()) t.Dst = t.Src;
    return {};
  };
}

Option DestAddress(std::string address) {
  return [address = std::move(address)](TUN& t) -> util::Status {
    t.Dst = detail::CutPrefix(address);
    return {};
  };
}

Option MTU(int mtu) {
  return [mtu](TUN& t) -> util::Status {
    // These words only describe the equivalent command in the error text; the change itself is
    // made by SetLinkMTU.
    std::vector<std::string> words{"link", "set", "dev", t.Name(), "mtu", std::to_string(mtu)};
    auto idx = platform::LinkIndex(t.Name());
    util::Status st = idx.ok() ? platform::SetLinkMTU(*idx, mtu) : util::Status(idx.error());
    if (st.ok()) return {};
    return util::Errorf("ip {} failed: {}, output: {}", platform::FormatArgs(words), st.error(),
                        platform::KernelDetail(st.error()));
  };
}

}  // namespace vantle::dataplane::tun
