// The Windows half of SystemPlatform. Built only on Windows.
#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "updater/system_platform.h"

namespace corvane {
namespace {

// Empty input returns at once; otherwise the first call only measures the UTF-16 length and the
// second fills a string of exactly that size, with no terminator counted because the input size is
// passed explicitly.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Same two-call pattern as widen, measuring and then filling the UTF-8 bytes.
std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// One argument quoted the way the C runtime splits a command line.
std::wstring quote_arg(const std::wstring& arg) {
  // An argument with no blank or quote is passed as is; an empty one becomes "" so that it still
  // counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only matter in front of a quote: there they are doubled and one more escapes the
    // quote, so a\"b becomes "a\\\"b".
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// Only the last path component counts, compared in lower case, so C:\Windows\System32\CMD.EXE is
// cmd.
bool is_cmd(const std::wstring& program) {
  std::wstring name = program.substr(
      program.find_last_of(L"\\/") == std::wstring::npos ? 0 : program.find_last_of(L"\\/") + 1);
  std::transform(name.begin(), name.end(), name.begin(), ::towlower);
  return name == L"cmd.exe" || name == L"cmd";
}

// The command line for argv. cmd.exe does not split its command line like
// other programs: what follows /c is wrapped in one more pair of quotes, so
// that with /s cmd strips exactly those and a path holding & ( ) ^ stays
// one quoted word.
std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  bool cmd = is_cmd(widen(argv[0]));
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += L' ';
    line += quote_arg(widen(argv[i]));
    // Everything after /c is quoted word by word and the whole joined again inside one more pair
    // of quotes, so C:\my app\run.bat ends the line as ""C:\my app\run.bat"". The break stops the
    // outer loop from adding those words a second time.
    if (cmd && (argv[i] == "/c" || argv[i] == "/C")) {
      std::wstring rest;
      for (size_t j = i + 1; j < argv.size(); ++j) {
        if (j > i + 1) rest += L' ';
        rest += quote_arg(widen(argv[j]));
      }
      line += L" \"" + rest + L"\"";
      break;
    }
  }
  return line;
}

// A bare program name is taken from the system folder, never from the
// application's own folder or the current one.
std::wstring program_path(const std::string& program) {
  std::wstring p = widen(program);
  // A separator or a drive colon means the caller gave a path, which is used unchanged.
  if (p.find_first_of(L"\\/:") != std::wstring::npos) return p;
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  // A result of MAX_PATH or more is the size the folder would need, so the buffer holds no
  // complete path.
  if (n == 0 || n >= MAX_PATH) throw last_error("Cannot find the system folder");
  return std::wstring(dir, n) + L"\\" + p;
}

// The environment block: NAME=value entries sorted by name without regard
// to case, each ended by a zero, the block by another.
std::wstring environment_block(const Environment& env) {
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(widen(k) + L"=" + widen(v));
  // Whole entries are compared, so the order is decided by the name up to where two names differ.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str()) < 0;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Both null and INVALID_HANDLE_VALUE are skipped, since Windows APIs use either one to mean no
// handle.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

PROCESS_INFORMATION create(const std::vector<std::string>& argv, DWORD flags,
                           const std::wstring* env_block) {
  if (argv.empty()) throw std::invalid_argument("no program");
  std::wstring app = program_path(argv[0]);
  std::wstring line = command_line(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program is given as a full path, so no search takes place; FALSE keeps our handles out of
  // the child; a null block makes the child inherit this process's environment.
  if (!::CreateProcessW(
          app.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_UNICODE_ENVIRONMENT,
          env_block ? const_cast<wchar_t*>(env_block->c_str()) : nullptr, nullptr, &si, &pi))
    throw last_error("Cannot start " + argv[0]);
  return pi;
}

}  // namespace

std::filesystem::path SystemPlatform::executable_path() const {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw last_error("Cannot find the running executable");
    // A result equal to the buffer size means the path was cut off, so the buffer is doubled (260,
    // 520, ...) and the call is repeated.
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path SystemPlatform::home_dir() const {
  if (auto p = env("USERPROFILE"); p && !p->empty()) return std::filesystem::path(widen(*p));
  throw std::runtime_error("Cannot find the home folder");
}

std::optional<std::string> SystemPlatform::env(const std::string& name) const {
  std::wstring wname = widen(name);
  // With no buffer the call answers the size including the terminator, and the second call answers
  // the length without it, which is what resize keeps.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

Environment SystemPlatform::environment() const {
  Environment out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  // The block is a run of zero-terminated strings, ended by an empty one. Searching from index 1
  // keeps a leading '=' from being taken as the separator.
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring kv(p);
    // Entries such as "=C:=C:\x" are the shell's per-drive folders, not variables.
    size_t eq = kv.find(L'=', 1);
    if (kv[0] == L'=' || eq == std::wstring::npos) continue;
    out.emplace(narrow(kv.substr(0, eq)), narrow(kv.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

long SystemPlatform::process_id() const { return static_cast<long>(::GetCurrentProcessId()); }

bool SystemPlatform::can_write(const std::filesystem::path& folder) const {
  // Access rights on Windows are lists, not bits: try it.
  std::filesystem::path probe = folder / L".corvane-write-test";
  // CREATE_NEW fails when a file of that name already exists, and the answer is then false.
  // Delete-on-close removes the probe when the handle is closed.
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

int SystemPlatform::run(const std::vector<std::string>& argv) {
  PROCESS_INFORMATION pi = create(argv, 0, nullptr);
  Handle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // If the exit code cannot be read, the 1 set here is returned.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

void SystemPlatform::start_detached(const std::vector<std::string>& argv,
                                    const std::optional<Environment>& env) {
  std::wstring block;
  if (env) block = environment_block(*env);
  // Both handles are closed at once without waiting; the program keeps running in its own process
  // group, with no console window.
  PROCESS_INFORMATION pi =
      create(argv, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, env ? &block : nullptr);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}

}  // namespace corvane

#endif  // _WIN32
