/*
 * Finds where a JSON object ends and how deep a text nests by counting brackets, without parsing.
 * Both functions run the same scan, which skips strings, so a brace inside a text value counts for
 * neither.
 */
#include "internal/eventSender/json_framing.h"

#include <algorithm>
#include <cstddef>

namespace vantle::eventsender {
namespace {

// Calls on_bracket(+1 / -1, index) for every bracket outside strings; stops when it
// returns false.
template <class F>
void ScanBrackets(std::string_view text, size_t from, F&& on_bracket) {
  bool in_string = false, escaped = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over unseen, so an escaped quote does not end
      // the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (!on_bracket(+1, i)) return;
    } else if (c == '}' || c == ']') {
      if (!on_bracket(-1, i)) return;
    }
  }
}

}  // namespace

long CompleteObjectLength(std::string_view buf) {
  size_t i = buf.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return 0;
  if (buf[i] != '{') return -1;
  int depth = 0;
  long end = 0;
  ScanBrackets(buf, i, [&](int step, size_t at) {
    depth += step;
    if (depth > 0) return true;
    // The length includes leading white space: in " {}x" the closing brace is at index 2, which
    // gives 3. If the depth never returns to 0, end stays 0.
    end = static_cast<long>(at + 1);
    return false;
  });
  return end;
}

int JsonNestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  ScanBrackets(text, 0, [&](int step, size_t) {
    depth += step;
    deepest = std::max(deepest, depth);
    return true;
  });
  return deepest;
}

}  // namespace vantle::eventsender
