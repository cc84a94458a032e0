/*
 * Pins the exact wording of errno texts, alone and behind a prefix, as glibc words them.
 */
#include "util/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "util/error.h"

namespace vantle::util {
namespace {

TEST(ErrnoTextTest, LowerCaseCLibraryText) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(0), "success");
  // A number without a message still yields a text that names it.
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
  EXPECT_EQ(ErrnoError("failed to write file", EACCES).Message(), "failed to write file: permission denied");
}

}  // namespace
}  // namespace vantle::util
