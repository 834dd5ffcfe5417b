// The test binaries' precompiled headers: the common set and the test framework.
#pragma once

#include "precompiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
