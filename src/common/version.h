#pragma once

namespace corvane {

// The application version shown in snapshots, sent in heartbeats and
// compared by the update check.
inline constexpr const char* APP_VERSION = "0.1.28";

}  // namespace corvane
