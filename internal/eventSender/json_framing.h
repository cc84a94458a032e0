// Where one JSON object ends in a byte stream: both ends of the event socket read a
// single object that is not followed by a delimiter.
#pragma once

#include <string_view>

namespace vantle::eventsender {

// The length of the JSON object at the start of `buf` (after white space) once it is
// complete, 0 while it is not, -1 when the text does not start an object.
long CompleteObjectLength(std::string_view buf);

// The deepest nesting of objects and lists in `text` (strings skipped).
int JsonNestingDepth(std::string_view text);

}  // namespace vantle::eventsender
