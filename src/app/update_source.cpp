/*
 * Serves the update workflow from a real Updater built over the same Platform. check, download and
 * install pass straight through to it, and new_temp_dir makes each update folder under the
 * platform's temporary directory.
 */
#include "app/update_source.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace corvane {

UpdaterSource::UpdaterSource(Platform& platform) : platform_(platform), updater_(platform) {}

std::optional<UpdateInfo> UpdaterSource::check() { return updater_.check(); }

std::filesystem::path UpdaterSource::download(const UpdateInfo& info,
                                              const std::filesystem::path& dir,
                                              const ProgressFn& progress) {
  return updater_.download(info, dir, progress);
}

void UpdaterSource::install(const std::filesystem::path& file) { updater_.install(file); }

std::filesystem::path UpdaterSource::new_temp_dir() {
  // mkdtemp fills in the trailing XXXXXX inside this buffer, so the returned string names the
  // folder it created.
  std::string pattern = (platform_.temp_dir() / "corvane-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // errno is read before any other call, so the error carries mkdtemp's own failure code.
    throw std::system_error(errno, std::generic_category(),
                            "Cannot create a temporary folder in " + platform_.temp_dir().string());
  }
  return pattern;
}

}  // namespace corvane
