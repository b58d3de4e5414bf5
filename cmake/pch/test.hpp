// The shared headers of the test programs: those of the libraries plus
// GoogleTest, GoogleMock and what the tests' waiting and fixtures use.
#pragma once

#include "common.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
