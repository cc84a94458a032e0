#include "p2pstack/p2p/host/basic/stream_wrapper.h"

namespace p2p::basichost {

namespace util = vantle::util;

streamWrapper::streamWrapper(std::shared_ptr<network::Stream> s, std::string proto, WriteLater writeLater)
    : stream_(std::move(s)), proto_(std::move(proto)), writeLater_(std::move(writeLater)) {}

namespace {

std::string HandshakeBytes(const std::string& proto) {
  std::string out;
  multistream::AppendMessage(out, multistream::kProtocolID);
  multistream::AppendMessage(out, proto);
  return out;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

network::IOResult streamWrapper::writeHandshake(std::span<const uint8_t> data, bool& sentData) {
  sentData = false;
  std::lock_guard lk(wmu_);
  if (wdone_) return {0, werr_};
  wdone_ = true;
  std::string out = wstarted_ ? std::move(unsent_) : HandshakeBytes(proto_);
  unsent_.clear();
  const size_t head = out.size();
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  auto r = stream_->Write(AsBytes(out));
  sentData = true;
  if (r.Err) werr_ = r.Err;
  return {r.N > head ? r.N - head : 0, r.Err};
}

util::Error streamWrapper::startHandshake() {
  {
    std::unique_lock lk(wmu_, std::try_to_lock);
    // Another call is writing it, or it was begun or sent already.
    if (!lk.owns_lock() || wdone_ || wstarted_) return {};
    wstarted_ = true;
    unsent_ = HandshakeBytes(proto_);
    auto r = stream_->TryWrite(AsBytes(unsent_));
    unsent_.erase(0, r.N);
    if (r.Err || unsent_.empty()) {
      wdone_ = true;
      unsent_.clear();
      werr_ = r.Err;
      return r.Err;
    }
  }
  // Handed over without the lock, which the job takes.
  util::Error err;
  auto self = weak_from_this().lock();
  if (!writeLater_ || !self) {
    err = util::Error::New("stream cannot take the protocol handshake without waiting");
  } else if (auto st = writeLater_([self] { self->finishHandshake(); }); !st.ok()) {
    err = st.error();
  }
  if (!err) return {};
  std::lock_guard lk(wmu_);
  if (wdone_) return {};  // a Write sent the rest meanwhile
  wdone_ = true;
  unsent_.clear();
  werr_ = err;
  return err;
}

void streamWrapper::finishHandshake() {
  bool sent = false;
  // A reader waits for an answer that cannot come now: the reset tells it.
  if (auto r = writeHandshake({}, sent); sent && r.Err) (void)stream_->Reset();
}

util::Result<bool> streamWrapper::advanceHandshake(const multistream::TryReadFn& read) {
  while (answers_ < 2) {
    auto msg = multistream::TryReadMessage(reader_, read);
    if (!msg) return msg.error();
    if (!*msg) return false;
    if (answers_++ == 0) {
      if (**msg != multistream::kProtocolID) return multistream::ErrIncorrectVersion;
    } else if (**msg != proto_) {
      return util::MakeError<multistream::NotSupportedError>(std::vector<std::string>{proto_});
    }
  }
  return true;
}

util::Status streamWrapper::readHandshake() {
  std::lock_guard lk(rmu_);
  if (rdone_) return rerr_ ? util::Status(rerr_) : util::Status{};
  // Reads that wait never come back empty, so this ends with the answer or an error;
  // it takes up where TryRead left off.
  auto read = [this](std::span<uint8_t> b) { return stream_->Read(b); };
  util::Result<bool> got = false;
  while (got && !*got) got = advanceHandshake(read);
  rdone_ = true;
  if (!got) rerr_ = got.error();
  return got ? util::Status{} : util::Status(got.error());
}

network::IOResult streamWrapper::TryRead(std::span<uint8_t> buf) {
  if (auto err = startHandshake()) return {0, err};
  {
    std::lock_guard lk(rmu_);
    if (!rdone_) {
      auto got = advanceHandshake([this](std::span<uint8_t> b) { return stream_->TryRead(b); });
      if (got && !*got) return {0, {}};
      rdone_ = true;
      if (!got) rerr_ = got.error();
    }
    if (rerr_) return {0, rerr_};
  }
  return stream_->TryRead(buf);
}

network::IOResult streamWrapper::TryWrite(std::span<const uint8_t> data) {
  {
    std::unique_lock lk(wmu_, std::try_to_lock);
    // The handshake, or its rest, goes out with the first Write, from a thread that may
    // wait; and while another call writes, this one does not wait for it.
    if (!lk.owns_lock() || !wdone_) return {0, {}};
    if (werr_) return {0, werr_};
  }
  return stream_->TryWrite(data);
}

network::IOResult streamWrapper::Read(std::span<uint8_t> buf) {
  bool sent = false;
  if (auto w = writeHandshake({}, sent); sent && w.Err) return {0, w.Err};
  if (auto st = readHandshake(); !st.ok()) return {0, st.error()};
  return stream_->Read(buf);
}

network::IOResult streamWrapper::Write(std::span<const uint8_t> data) {
  bool sent = false;
  auto r = writeHandshake(data, sent);
  if (sent) return r;
  if (r.Err) return r;  // an earlier handshake write failed
  return stream_->Write(data);
}

util::Status streamWrapper::Close() {
  bool sent = false;
  (void)writeHandshake({}, sent);
  // The peer's answer must be read before the close, or it could arrive on a stream
  // the peer sees half-read.
  (void)readHandshake();
  return stream_->Close();
}

util::Status streamWrapper::CloseWrite() {
  bool sent = false;
  (void)writeHandshake({}, sent);
  return stream_->CloseWrite();
}

}  // namespace p2p::basichost
