// The two small scripts that swap in a new version after the application
// has ended: the macOS swap script for /bin/sh and the Windows batch file.
// Both are pure functions of the paths, so they are tested on any system.
//
// Every path is quoted so that no character in a folder name can change
// what the script does.
#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// Environment variables of the packaged Windows application's launcher: the
// one that tells a started copy it is a child of the running instance (and
// points it at that instance's unpacked files), and the flag that makes a
// started copy set itself up afresh. A copy started by the update must be
// a new instance, never a child of the one that is ending.
inline constexpr const char* WIN_PARENT_VAR = "CORVANE_PARENT_DIR";
inline constexpr const char* WIN_RESET_VAR = "CORVANE_RESET_ENVIRONMENT";

// The path between single quotes for /bin/sh, each ' written as '\''.
std::string sh_quote(const std::string& s);

// The four-line swap script: waits for process `pid` to end, moves `app`
// aside, moves `new_bundle` into its place, removes the old bundle and
// `stage`, then opens `app`. Throws UpdateError when a path holds a line
// break (the script must stay four lines).
std::string swap_script(long pid, const std::filesystem::path& app,
                        const std::filesystem::path& new_bundle,
                        const std::filesystem::path& stage);

// The fifteen-line batch file (CRLF endings) that moves `file` over `exe`
// once the old process has let go of it, then starts `exe` and deletes
// itself. Throws UpdateError when a path holds a double quote or a line
// break, which no quoting in a batch file can make harmless.
std::string update_batch(const std::filesystem::path& file, const std::filesystem::path& exe);

}  // namespace corvane
