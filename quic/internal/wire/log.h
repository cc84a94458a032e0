// Debug log lines of frames (headers log through ExtendedHeader::Log and
// LogShortHeader in header.h). Nothing is formatted unless the logger is at debug.
// Secrets stay out of the lines: reset tokens and NEW_TOKEN tokens are not printed,
// nor the payload of DATAGRAM frames (only its length).
#pragma once

#include <string>

#include "quic/internal/utils/log.h"
#include "quic/internal/wire/frame.h"

namespace quic::wire {

// One debug line: a tab, "->" (sent) or "<-" (received), a blank, the frame.
void LogFrame(const utils::Logger& logger, const Frame& frame, bool sent);

// The text LogFrame writes after the direction (for tests and tracers).
std::string FrameLogText(const Frame& frame);

}  // namespace quic::wire
