// The sequence-floor file: the last sequence number a node sealed its signed peer record
// with, kept across restarts so that a node whose clock was set back still outnumbers
// the records its peers hold.
//
// The file is the process user's, 0600, in a directory of that user that nobody else may
// write; it is opened without following links. The hook it gives is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "p2pstack/config/seq_floor_parse.h"
#include "p2pstack/core/peer/peer_record.h"

namespace p2p::config {

// Checks the file (when present) and its directory and reads the floor. Another owner,
// group or world write, or a link, refuses naming the path; content that is not a
// decimal number is logged and replaced at the next write. The hook returns the floor
// for the next record and writes that record's number back before it is sealed.
vantle::util::Result<peer::SeqFloor> OpenSeqFloorFile(const std::string& path);

}  // namespace p2p::config
