// Version comparison of the update check: Semantic Versioning 2.0.0 precedence, with a
// numeric dotted comparison for texts that are not semantic versions.
//
// Both grammars accepted here use only "v", digits, ASCII letters, ".", "-" and "+",
// so a version that passes them is safe as a command argument or file-name part.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::system {

// True when `candidate` is a later version than `current` (semantic precedence when
// both are semantic versions, else the numeric comparison; not newer when neither
// applies).
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// The canonical semantic-version form: blanks around removed, a "v" put in front,
// "1.2.3.beta2" / "1.2.3-beta-2" style pre-releases rewritten as "v1.2.3-beta.2". None
// when the result is not a valid semantic version (short forms "v1" and "v1.2" are
// valid and mean .0 for what is missing; numbers have no leading zeros).
std::optional<std::string> canonicalSemver(std::string_view text);

// Numeric comparison of two texts of the form optional "v" then dot-separated decimal
// numbers (blanks around ignored); a missing number counts as 0. `order` is -1, 0 or
// 1 for a < b, a == b, a > b; ok is false when either text has another form.
struct NumericOrder {
  int order = 0;
  bool ok = false;
};
NumericOrder compareNumericVersions(std::string_view a, std::string_view b);

// The version text as the update uses it (blanks around removed), when it is accepted
// by one of the two grammars and at most 128 bytes long; none otherwise.
std::optional<std::string> AcceptedVersion(std::string_view text);

}  // namespace vantle::system
