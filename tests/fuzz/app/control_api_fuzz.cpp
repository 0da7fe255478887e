// libFuzzer target: arbitrary request parts through the control API's own
// request handling: the access guard, the redirect's Location and the font
// path. A Location must stay on this server and a font must stay inside the
// fonts folder, whatever the request says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/access_guard.h"
#include "app/control_api.h"

using namespace corvane;

namespace {

std::vector<std::string> split(const std::string& s, char sep, size_t parts) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < parts) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(s.substr(start));
  while (out.size() < parts) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  static const std::filesystem::path fonts = CORVANE_FONTS_DIR;
  static const std::filesystem::path fonts_real = std::filesystem::weakly_canonical(fonts);

  // Fields separated by newlines: method, path, host, t, cookie, X-Corvane.
  auto f = split(std::string(reinterpret_cast<const char*>(data), size), '\n', 6);
  RequestView r;
  r.method = f[0];
  r.path = f[1];
  r.host = f[2];
  if (!f[3].empty()) r.token_param = f[3] == "TOKEN" ? token : f[3];
  if (!f[4].empty()) r.cookie_headers.push_back(f[4] == "COOKIE" ? "cv_t=" + token : f[4]);
  if (!f[5].empty()) r.corvane_header = f[5];

  Verdict v = check_access(r, token);
  if (v.reason.find(token) != std::string::npos) std::abort();  // never logged
  if (v.kind == Verdict::Kind::hand_over) {
    const std::string& loc = v.location;
    if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\')))
      std::abort();
  }
  std::string loc = same_server_location(r.path);
  if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\')))
    std::abort();
  for (char c : loc)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) std::abort();

  if (auto file = resolve_font(fonts, r.path)) {
    auto real = std::filesystem::weakly_canonical(*file);
    auto rel = real.lexically_relative(fonts_real);
    if (rel.empty() || *rel.begin() == "..") std::abort();
  }
  return 0;
}
