#pragma once

// CMakeLists.txt's project VERSION, handed to every target that links
// corvane_common.
#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is set by CMake from the project VERSION"
#endif

namespace corvane {

// The application version shown in snapshots, sent in heartbeats and
// compared by the update check.
inline constexpr const char* APP_VERSION = CORVANE_VERSION;

}  // namespace corvane
