// The fixture the window tests share: one private Xvfb server per test suite and, per
// test, an X session on it, with the check that OpenGL draws there first (run once per
// server, its outcome held by every test that asks). A test that failed leaves a picture
// of the screen in the test's temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/testing/x11/x_harness.h"

namespace vantle::platform::testing {

class XServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Xvfb(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    glError.reset();
  }

  // Call from SetUp under ASSERT_NO_FATAL_FAILURE. Fails, never skips, when the server,
  // OpenGL (with `checkGL`) or the session cannot be had.
  void OpenSession(bool checkGL = true) {
    ASSERT_TRUE(server->ok()) << server->error().Message();
    if (checkGL) {
      // The server is the suite's: what it drew for the first test holds for the others.
      if (!glError) {
        auto gl = CheckOpenGLDraws(server->display());
        glError = gl.ok() ? "" : gl.error().Message();
      }
      ASSERT_TRUE(glError->empty()) << *glError;
    }
    x_ = std::make_unique<XSession>(server->display());
    ASSERT_TRUE(x_->ok()) << "cannot connect to " << server->display();
  }

  // "<TempDir>/<name>-failure.png" when the test has failed; true when one was written.
  bool SaveScreenIfFailed(std::string_view name) {
    if (!HasFailure() || !x_ || !x_->ok()) return false;
    const std::string shot = ::testing::TempDir() + "/" + std::string(name) + "-failure.png";
    if (!x_->SavePng(shot).ok()) return false;
    std::fprintf(stderr, "screen at failure: %s\n", shot.c_str());
    return true;
  }

  inline static Xvfb* server = nullptr;
  // Empty once the check passed on `server`; unset until it has run.
  inline static std::optional<std::string> glError;
  std::unique_ptr<XSession> x_;
};

}  // namespace vantle::platform::testing
