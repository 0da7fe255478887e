// Writing a file so that a reader finds either the old or the new content,
// never a part of one, even if the process dies half way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Writes `data` to `path` + ".tmp" with the given permission bits, flushes
// it (fsync unless `sync` is false), then renames it over `path` and syncs
// the folder. Creates the folder with its parents when it is missing.
// Throws std::runtime_error with a readable message on any failure; the old
// file is then left as it was.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                       bool sync = true);

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace corvane
