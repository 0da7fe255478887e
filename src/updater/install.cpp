// Handing the running application over to the downloaded release.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "updater/install_scripts.h"
#include "updater/updater.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_INSTALLED = "Updates only apply to the installed app";

bool same_name_nocase(std::string a, std::string b) {
  auto low = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  low(a);
  low(b);
  return a == b;
}

// A new folder "corvane-update-<random>" in `parent`, readable only by the user.
fs::path make_staging_folder(const fs::path& parent) {
  for (int attempt = 0;; ++attempt) {
    fs::path dir = parent / ("corvane-update-" + base64url(random_bytes(9)));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      return dir;
    }
    if (ec || attempt >= 8) throw fs::filesystem_error("Cannot create the update folder", dir, ec);
  }
}

}  // namespace

void Updater::install(const fs::path& file) const {
  if (!platform_.is_packaged()) throw UpdateError(NOT_INSTALLED);
  std::optional<std::string> key = platform_.platform_key();
  if (key == "mac") {
    _install_mac(file);
  } else if (key == "win") {
    _install_win(file);
  } else {
    throw UpdateError("Automatic updates are not available on this system");
  }
  platform_.exit_now();
}

void Updater::_install_mac(const fs::path& file) const {
  const fs::path exe = fs::absolute(platform_.executable_path()).lexically_normal();
  const fs::path app = exe.parent_path().parent_path().parent_path();
  // The folder two levels above the executable is swapped out wholesale;
  // unless it really is our bundle (X.app/Contents/MacOS/exe) that would
  // move some unrelated folder aside.
  if (exe.parent_path().filename() != "MacOS" ||
      exe.parent_path().parent_path().filename() != "Contents" || app.extension() != ".app")
    throw UpdateError(NOT_INSTALLED);
  const fs::path parent = app.parent_path();
  if (!platform_.can_write(parent))
    throw UpdateError(
        "Corvane cannot update itself from this folder. Move it to Applications and try again.");

  const fs::path stage = make_staging_folder(parent);
  int status = platform_.run({"ditto", "-x", "-k", file.string(), stage.string()});
  if (status != 0)
    throw UpdateError("The update could not be unpacked (ditto ended with status " +
                      std::to_string(status) + ")");

  const fs::path new_bundle = stage / app.filename();
  std::error_code ec;
  // A real folder only: a link in the archive could point anywhere.
  if (!fs::is_directory(fs::symlink_status(new_bundle, ec))) {
    fs::remove_all(stage, ec);
    throw UpdateError("The update package is not valid");
  }

  const fs::path script = stage / "swap.sh";
  write_file_atomic(script, swap_script(platform_.process_id(), app, new_bundle, stage), 0600,
                    /*sync=*/true);
  platform_.start_detached({"/bin/sh", script.string()}, std::nullopt);
}

void Updater::_install_win(const fs::path& file) const {
  const fs::path exe = fs::absolute(platform_.executable_path()).lexically_normal();
  const fs::path bat = exe.parent_path() / "_corvane_update.bat";
  write_file_atomic(bat, update_batch(fs::absolute(file), exe), 0644, /*sync=*/true);

  // The new copy must start as an instance of its own, not as a child of
  // the instance that is about to end.
  Environment env = platform_.environment();
  for (auto it = env.begin(); it != env.end();) {
    if (same_name_nocase(it->first, WIN_PARENT_VAR) || same_name_nocase(it->first, WIN_RESET_VAR))
      it = env.erase(it);
    else
      ++it;
  }
  env.emplace(WIN_RESET_VAR, "1");  // erased just above, so this adds it
  platform_.start_detached({"cmd.exe", "/d", "/v:off", "/s", "/c", bat.string()}, env);
}

}  // namespace corvane
