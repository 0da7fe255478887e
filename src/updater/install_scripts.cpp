/*
 * Builds the text of the two swap scripts from paths, quoting each path for its shell and throwing
 * UpdateError for paths that no quoting can make harmless. update_batch fills the nullptr slots of
 * a fixed line table with the lines that carry paths or variable names.
 */
#include "updater/install_scripts.h"

#include "common/errors.h"

namespace corvane {
namespace {

constexpr const char* BAD_FOLDER =
    "Corvane cannot update itself from this folder. Move it to Applications and try again.";
constexpr const char* BAD_WIN_FOLDER =
    "Corvane cannot update itself from this folder. Move it to another folder and try again.";

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A path inside double quotes in a batch file. Quotes keep & | < > ^ and
// spaces literal; only % is still expanded there, so it is doubled.
std::string batch_quote(const std::string& s) {
  if (s.find('"') != std::string::npos || has_line_break(s)) throw UpdateError(BAD_WIN_FOLDER);
  std::string out = "\"";
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Inside single quotes sh takes every character literally, so each quote closes the string, is
// written escaped and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string swap_script(long pid, const std::filesystem::path& app,
                        const std::filesystem::path& new_bundle,
                        const std::filesystem::path& stage) {
  const std::string a = app.string(), n = new_bundle.string(), st = stage.string();
  if (has_line_break(a) || has_line_break(n) || has_line_break(st)) throw UpdateError(BAD_FOLDER);
  const std::string old = sh_quote(a + ".old");
  std::string s;
  s += "#!/bin/sh\n";
  // kill -0 only tests whether the process exists, so this polls every 0.3 s until the old app has
  // ended.
  s += "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.3; done\n";
  // The && chain removes the old bundle and the staging folder only after both moves have
  // succeeded.
  s += "mv " + sh_quote(a) + " " + old + " && mv " + sh_quote(n) + " " + sh_quote(a) +
       " && rm -rf " + old + " " + sh_quote(st) + "\n";
  s += "open " + sh_quote(a) + "\n";
  return s;
}

std::string update_batch(const std::filesystem::path& file, const std::filesystem::path& exe) {
  const std::string f = batch_quote(file.string()), e = batch_quote(exe.string());
  // The move is retried while the old exe is still held, at most 40 times with a ping pause
  // between tries. After that the script starts exe whether or not the move worked.
  const char* lines[] = {
      "@echo off",
      nullptr,  // reset flag
      nullptr,  // parent variable cleared
      "set tries=0",
      ":retry",
      nullptr,  // move
      "if not errorlevel 1 goto done",
      "set /a tries+=1",
      "if %tries% geq 40 goto done",
      "ping 127.0.0.1 -n 2 >nul",
      "goto retry",
      ":done",
      "ping 127.0.0.1 -n 3 >nul",
      nullptr,  // start
      "del \"%~f0\"",
  };
  std::string out;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // The case numbers are indices into lines and must stay in step with its nullptr slots.
    switch (i) {
      case 1:
        out += std::string("set ") + WIN_RESET_VAR + "=1";
        break;
      case 2:
        out += std::string("set ") + WIN_PARENT_VAR + "=";
        break;
      case 5:
        out += "move /y " + f + " " + e + " >nul 2>&1";
        break;
      case 13:
        // start takes its first quoted argument as a window title, hence the empty one before the
        // quoted exe.
        out += "start \"\" " + e;
        break;
      default:
        out += lines[i];
        break;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace corvane
