// The text of an errno value, in the one form every module reports: the C library's
// message with its first letter in lower case ("permission denied"), so that the same
// failure reads the same wherever it surfaces ("failed to write file: permission
// denied"). Thread safe.
#pragma once

#include <string>
#include <string_view>

namespace vantle::util {

class Error;

std::string ErrnoText(int errno_value);

// "<what>: <errno text>": ErrnoError("open /x", ENOENT) reads "open /x: no such file or
// directory".
Error ErrnoError(std::string_view what, int errno_value);

}  // namespace vantle::util
