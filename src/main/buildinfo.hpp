// What the program was built from. Its definitions are generated when the
// build is configured (buildinfo.cpp.in) and compiled by the program alone,
// so a new commit recompiles one small file instead of every target.
#pragma once

#include <string_view>

#include "main/cli.hpp"

namespace tovu::main {

// The version of the project, the commit the build was configured from and
// the day.
BuildIdentity ThisBuild();

// The change log the program carries (CHANGELOG.md, Markdown).
std::string_view ChangeLog();

}  // namespace tovu::main
