/*
 * Checks the connection errors through the public Error interface: their text, which errors match,
 * what they unwrap to, and their timeout and temporary flags. Errors are made with the New
 * functions or MakeError, then passed to Is, As or Message as a caller would do. The matching
 * tests change one field at a time, so a failure points to the field that was wrongly compared or
 * ignored.
 */
#include "quic/internal/qerr/errors.h"

#include <gtest/gtest.h>

#include <gnutls/gnutls.h>

namespace quic::qerr {
namespace {

using vantle::util::Error;
using vantle::util::MakeError;

TEST(TransportErrorCode, Names) {
  EXPECT_EQ(String(TransportErrorCode::NoError), "NO_ERROR");
  EXPECT_EQ(String(TransportErrorCode::ApplicationError), "APPLICATION_ERROR");
  EXPECT_EQ(String(TransportErrorCode::NoViablePath), "NO_VIABLE_PATH");
  // 0x11 is the first value after the last named code, 0x10, and 0x12345 lies above the crypto
  // range; both must reach the fallback text.
  EXPECT_EQ(String(static_cast<TransportErrorCode>(0x11)), "unknown error code: 0x11");
  EXPECT_EQ(String(static_cast<TransportErrorCode>(0x12345)), "unknown error code: 0x12345");
  EXPECT_EQ(String(static_cast<TransportErrorCode>(0x128)), "CRYPTO_ERROR 0x128");
  EXPECT_TRUE(IsCryptoError(static_cast<TransportErrorCode>(0x100)));
  // The upper bound is exclusive: 0x1ff is the last crypto code, since an alert is one byte.
  EXPECT_FALSE(IsCryptoError(static_cast<TransportErrorCode>(0x200)));
  EXPECT_EQ(Message(TransportErrorCode::InternalError), "");
}

TEST(TransportError, Texts) {
  // The expected text is taken from GnuTLS itself, so the test does not depend on the library's
  // wording. This alert is number 40, the 0x28 used in the cases below.
  const std::string alert40 = gnutls_alert_get_name(GNUTLS_A_HANDSHAKE_FAILURE);
  struct Case {
    Error err;
    std::string want;
  };
  // The two crypto cases differ only in their cause: with one, its text is shown; with an empty
  // Error, the alert's name takes its place. The application error without a message shows that no
  // trailing ": " is left behind.
  const Case cases[] = {
      {NewTransportError(TransportErrorCode::FrameEncodingError, "bad frame", 0x6),
       "FRAME_ENCODING_ERROR (local) (frame type: 0x6): bad frame"},
      {NewTransportError(TransportErrorCode::NoError, "", 0, true), "NO_ERROR (remote)"},
      {NewLocalCryptoError(0x28, Error::New("tls: bad certificate")),
       "CRYPTO_ERROR 0x128 (local): tls: bad certificate"},
      {NewLocalCryptoError(0x28, Error()), "CRYPTO_ERROR 0x128 (local): " + alert40},
      {NewApplicationError(0, ""), "Application error 0x0 (local)"},
      {NewApplicationError(0x123, "bye", true), "Application error 0x123 (remote): bye"},
      {MakeError<IdleTimeoutError>(), "timeout: no recent network activity"},
      {MakeError<HandshakeTimeoutError>(), "timeout: handshake did not complete in time"},
      {MakeError<StatelessResetError>(), "received a stateless reset"},
      {MakeError<VersionNegotiationError>(std::vector{protocol::Version1, protocol::Version2},
                                          std::vector{protocol::Version(0x1a2a3a4a)}),
       "no compatible QUIC version found (we support [v1 v2], server offered [0x1a2a3a4a])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST(TransportError, MatchingIgnoresMessageAndCause) {
  // a and b differ in message only and must match. The two checks after that flip the role, then
  // the frame type, and each difference alone must prevent a match.
  Error a = NewTransportError(TransportErrorCode::ProtocolViolation, "one", 0x1a, true);
  Error b = NewTransportError(TransportErrorCode::ProtocolViolation, "two", 0x1a, true);
  EXPECT_TRUE(Is(a, b));
  EXPECT_FALSE(Is(a, NewTransportError(TransportErrorCode::ProtocolViolation, "one", 0x1a, false)));
  EXPECT_FALSE(Is(a, NewTransportError(TransportErrorCode::ProtocolViolation, "one", 0x1b, true)));
  // Found through a wrapping error, and typed access works.
  Error wrapped = vantle::util::Errorf("handling packet: {}", a);
  // Is has to look past the outer error added by Errorf to find the transport error inside.
  EXPECT_TRUE(Is(wrapped, b));
  // Stops the test on null, because the next check dereferences the result.
  ASSERT_NE(wrapped.As<TransportError>(), nullptr);
  EXPECT_EQ(wrapped.As<TransportError>()->ErrorMessage, "one");

  EXPECT_TRUE(Is(NewApplicationError(7, "x", true), NewApplicationError(7, "y", true)));
  EXPECT_FALSE(Is(NewApplicationError(7, "x", true), NewApplicationError(7, "x", false)));
}

// A transport error with a cause must match both entries of its cause list, so adding the TLS
// failure does not hide that the connection is closed.
TEST(TransportError, UnwrapsToClosedAndCause) {
  const Error tlsErr = Error::Sentinel("tls failure");
  Error e = NewLocalCryptoError(0x2a, tlsErr);
  EXPECT_TRUE(Is(e, ErrNetClosed));
  EXPECT_TRUE(Is(e, tlsErr));
  // The remaining types share the static cause list. Empty version lists are enough here, as
  // matching does not look at them.
  for (const Error& x : {NewApplicationError(1), MakeError<IdleTimeoutError>(),
                         MakeError<HandshakeTimeoutError>(), MakeError<StatelessResetError>(),
                         MakeError<VersionNegotiationError>(std::vector<protocol::Version>{},
                                                            std::vector<protocol::Version>{})}) {
    // The error's text is printed on failure, since the loop would not otherwise show which type
    // failed.
    EXPECT_TRUE(Is(x, ErrNetClosed)) << x.Message();
  }
}

// Timeout and Temporary are independent: both timeouts set only the first, a stateless reset only
// the second.
TEST(Errors, Traits) {
  Error idle = MakeError<IdleTimeoutError>();
  Error hs = MakeError<HandshakeTimeoutError>();
  Error reset = MakeError<StatelessResetError>();
  EXPECT_TRUE(idle.Timeout());
  EXPECT_FALSE(idle.Temporary());
  EXPECT_TRUE(hs.Timeout());
  EXPECT_FALSE(reset.Timeout());
  EXPECT_TRUE(reset.Temporary());
  EXPECT_TRUE(Is(idle, MakeError<IdleTimeoutError>()));
  // Both are timeouts, yet they must not match, because matching goes by type and not by flag.
  EXPECT_FALSE(Is(idle, hs));
}

}  // namespace
}  // namespace quic::qerr
