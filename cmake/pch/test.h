// The test executables' shared headers.
#pragma once

#include "cmake/pch/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
