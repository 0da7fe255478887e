/*
 * Tests Updater::install against FakePlatform, which records the commands it would run or start
 * and the exit instead of carrying them out. Install is expected to check the platform key and
 * packaging first, then whether the folder can be written, then unpack with ditto into a staging
 * folder beside the bundle, confirm that the bundle is there, write the swap script or batch file,
 * start it detached and exit. MacInstall stands in for ditto by creating the bundle folder that
 * the archive is meant to hold. The UpdateBatch tests pin the exact text of the Windows batch file
 * and which paths it refuses.
 */
#include <sys/stat.h>

#include <fstream>

#include "updater/install_scripts.h"
#include "updater_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_update_error;

// The text expected whenever the app is not the packaged, installed one.
constexpr const char* NOT_INSTALLED = "Updates only apply to the installed app";

using testing::slurp;

std::vector<fs::path> staging_folders(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("corvane-update-", 0) == 0) out.push_back(e.path());
  return out;
}

class Install : public ::testing::Test {
 protected:
  Install() {
    platform.home = home.path();
    download = home / "dl" / "Corvane-mac.zip";
    fs::create_directories(download.parent_path());
    // The download's content is never read, because ditto is faked.
    std::ofstream(download) << "zip";
  }
  // Each call builds a fresh Updater over the same platform, so the platform's records of runs,
  // starts and exits add up across calls.
  Updater updater() { return Updater(platform); }

  testing::Sandbox home;
  testing::FakePlatform platform;
  fs::path download;
};

TEST_F(Install, OnlyThePackagedAppInstallsAndOnlyOnMacAndWindows) {
  for (std::optional<std::string> key :
       {std::optional<std::string>("mac"), std::optional<std::string>("win"),
        std::optional<std::string>()}) {
    // An empty key means neither mac nor win.
    SCOPED_TRACE(key.value_or("other"));
    platform.key = key;
    platform.packaged = false;
    // Without packaging, every key fails with NOT_INSTALLED.
    expect_update_error([&] { updater().install(download); }, NOT_INSTALLED);
    if (!key) {
      platform.packaged = true;
      // Packaged but with no key, the platform itself is refused.
      expect_update_error([&] { updater().install(download); },
                          "Automatic updates are not available on this system");
    }
  }
  EXPECT_TRUE(platform.runs.empty());
  EXPECT_TRUE(platform.started.empty());
  EXPECT_EQ(platform.exits, 0);
}

class MacInstall : public Install {
 protected:
  MacInstall() {
    platform.key = "mac";
    apps = home / "Applications";
    app = apps / "Corvane.app";
    fs::create_directories(app / "Contents/MacOS");
    platform.exe = app / "Contents/MacOS/Corvane";
    // Plays ditto: unpacks a bundle of the given name into the target.
    platform.on_run = [this](const std::vector<std::string>& argv) {
      // argv.back() is the staging folder, as the ditto command line checked at 305 shows. An
      // empty name creates no bundle, imitating an archive without one.
      if (!bundle_in_archive.empty())
        fs::create_directories(fs::path(argv.back()) / bundle_in_archive / "Contents");
      return ditto_status;
    };
  }
  fs::path apps, app;
  std::string bundle_in_archive = "Corvane.app";
  int ditto_status = 0;
};

TEST_F(MacInstall, UnpacksBesideTheBundleStartsTheSwapScriptAndExits) {
  updater().install(download);

  auto stages = staging_folders(apps);
  ASSERT_EQ(stages.size(), 1u);
  const fs::path stage = stages[0];
  // Only the owner may read, write or enter the staging folder (0700).
  EXPECT_EQ(fs::status(stage).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(platform.runs.size(), 1u);
  EXPECT_EQ(platform.runs[0],
            (std::vector<std::string>{"ditto", "-x", "-k", download.string(), stage.string()}));

  ASSERT_EQ(platform.started.size(), 1u);
  EXPECT_EQ(platform.started[0].argv,
            (std::vector<std::string>{"/bin/sh", (stage / "swap.sh").string()}));
  // The mac launch gives no environment override, unlike the Windows launch checked at 371.
  EXPECT_FALSE(platform.started[0].env);
  EXPECT_EQ(platform.exits, 1);

  const std::string script = slurp(stage / "swap.sh");
  // 4242 is FakePlatform's pid, so the script waits on the process that is installing.
  EXPECT_EQ(script, swap_script(4242, app, stage / "Corvane.app", stage));
  EXPECT_EQ(script.substr(0, 10), "#!/bin/sh\n");
  EXPECT_NE(script.find("\nwhile kill -0 4242 2>/dev/null; do sleep 0.3; done\n"),
            std::string::npos);
}

TEST_F(MacInstall, AFolderTheUserMayNotWriteFailsBeforeAnythingIsUnpacked) {
  // The write check comes before ditto, so neither a run nor a staging folder may exist
  // afterwards.
  platform.writable = false;
  expect_update_error(
      [&] { updater().install(download); },
      "Corvane cannot update itself from this folder. Move it to Applications and try again.");
  EXPECT_TRUE(platform.runs.empty());
  EXPECT_TRUE(staging_folders(apps).empty());
}

TEST_F(MacInstall, AnArchiveWithoutTheBundleLeavesNoStagingFolder) {
  // A wrongly named bundle and no bundle at all must both be rejected, and the staging folder must
  // be removed.
  for (const char* inside : {"Other.app", ""}) {
    SCOPED_TRACE(inside);
    bundle_in_archive = inside;
    expect_update_error([&] { updater().install(download); }, "The update package is not valid");
    EXPECT_TRUE(staging_folders(apps).empty());
  }
  EXPECT_TRUE(platform.started.empty());
  EXPECT_EQ(platform.exits, 0);
}

TEST_F(MacInstall, AFailedExtractionFailsAndLeavesTheStagingFolder) {
  // A nonzero ditto status throws, but here the staging folder is left in place.
  ditto_status = 1;
  EXPECT_THROW(updater().install(download), UpdateError);
  EXPECT_EQ(staging_folders(apps).size(), 1u);
  EXPECT_TRUE(platform.started.empty());
  EXPECT_EQ(platform.exits, 0);
}

TEST_F(MacInstall, AnExecutableOutsideABundleIsNotTheInstalledApp) {
  // Two levels above this executable lies the home folder itself, which
  // must never be moved aside.
  platform.exe = home / "bin/Corvane";
  expect_update_error([&] { updater().install(download); }, NOT_INSTALLED);
  EXPECT_TRUE(platform.runs.empty());
}

TEST_F(Install, OnWindowsStartsTheBatchFileAsAFreshInstanceAndExits) {
  platform.key = "win";
  platform.exe = home / "Corvane" / "Corvane.exe";
  fs::create_directories(platform.exe.parent_path());
  // The expected environment keeps PATH, loses WIN_PARENT_VAR and the "corvane_reset_environment"
  // entry, and gains WIN_RESET_VAR set to "1".
  platform.vars = {{"PATH", "/usr/bin"},
                   {WIN_PARENT_VAR, "C:\\Temp\\_MEI1"},
                   {"corvane_reset_environment", "0"}};
  updater().install(download);

  const fs::path bat = home / "Corvane" / "_corvane_update.bat";
  EXPECT_EQ(slurp(bat), update_batch(download, platform.exe));
  ASSERT_EQ(platform.started.size(), 1u);
  EXPECT_EQ(platform.started[0].argv.front(), "cmd.exe");
  EXPECT_EQ(platform.started[0].argv.back(), bat.string());
  ASSERT_TRUE(platform.started[0].env);
  EXPECT_EQ(*platform.started[0].env, (Environment{{"PATH", "/usr/bin"}, {WIN_RESET_VAR, "1"}}));
  EXPECT_EQ(platform.exits, 1);
}

TEST(UpdateBatch, HasFifteenCrlfLinesAndQuotesEveryPath) {
  struct Case {
    const char* name;
    const char* file;
    const char* exe;
    const char* move_line;
    const char* start_line;
  } cases[] = {
      {"plain", "C:\\Temp\\cv1\\Corvane.exe", "C:\\Program Files\\Corvane\\Corvane.exe",
       "move /y \"C:\\Temp\\cv1\\Corvane.exe\" \"C:\\Program Files\\Corvane\\Corvane.exe\" >nul "
       "2>&1",
       "start \"\" \"C:\\Program Files\\Corvane\\Corvane.exe\""},
      {"percent signs", "C:\\Temp\\%PATH%\\u.exe", "C:\\100%\\Corvane.exe",
       "move /y \"C:\\Temp\\%%PATH%%\\u.exe\" \"C:\\100%%\\Corvane.exe\" >nul 2>&1",
       "start \"\" \"C:\\100%%\\Corvane.exe\""},
      {"command characters", "C:\\T\\u.exe", "C:\\a & calc ^| b\\Corvane.exe",
       "move /y \"C:\\T\\u.exe\" \"C:\\a & calc ^| b\\Corvane.exe\" >nul 2>&1",
       "start \"\" \"C:\\a & calc ^| b\\Corvane.exe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bat = update_batch(c.file, c.exe);
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on CRLF. If start ends equal to the size, the text ends with a CRLF and nothing
    // follows it.
    for (size_t end; (end = bat.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(bat.substr(start, end - start));
    EXPECT_EQ(start, bat.size()) << "text after the last CRLF";
    ASSERT_EQ(lines.size(), 15u);
    // A lone CR or LF inside a line would let cmd read part of it as a separate command.
    for (const auto& l : lines) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
    EXPECT_EQ(lines[0], "@echo off");
    EXPECT_EQ(lines[1], std::string("set ") + WIN_RESET_VAR + "=1");
    EXPECT_EQ(lines[2], std::string("set ") + WIN_PARENT_VAR + "=");
    EXPECT_EQ(lines[5], c.move_line);
    EXPECT_EQ(lines[8], "if %tries% geq 40 goto done");
    EXPECT_EQ(lines[13], c.start_line);
    EXPECT_EQ(lines[14], "del \"%~f0\"");
  }
}

TEST(UpdateBatch, RefusesPathsThatNoQuotingMakesHarmless) {
  // Each pair holds a double quote that would end the quoting, or a line break that would start a
  // new command. No escaping makes either harmless, so update_batch must throw.
  for (auto [file, exe] : {std::pair{"C:\\T\\u.exe", "C:\\a\" & calc & \"\\Corvane.exe"},
                           std::pair{"C:\\T\\u\".exe", "C:\\Corvane\\Corvane.exe"},
                           std::pair{"C:\\T\\u.exe", "C:\\a\r\ncalc\\Corvane.exe"}}) {
    SCOPED_TRACE(exe);
    EXPECT_THROW((void)update_batch(file, exe), UpdateError);
  }
}

}  // namespace
}  // namespace corvane
