// corvane-sign-release: the maker's program that signs an update manifest.
// scripts/sign-release runs it; it is never shipped.
//
//   corvane-sign-release MANIFEST PRIVATE_KEY FILE...
//
// For every platform asset of the manifest it takes the release file of the
// same name as the asset's download, proves the file against the asset's
// sha256, and writes the asset's "signature". It reads the manifest and
// names the files exactly as the application does, so what it signs is
// what a client will verify. The manifest is rewritten in place only when
// every asset has been signed.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "updater/release_signature.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr const char* PLATFORM_KEYS[] = {"mac", "win"};

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Sha256 digest;
  std::vector<char> buf(DOWNLOAD_PIECE);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digest.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return digest.hex_digest();
}

int sign(const fs::path& manifest_path, const fs::path& key_path,
         const std::vector<fs::path>& files) {
  Json manifest;
  try {
    manifest = parse_manifest(read_file(manifest_path));
    (void)parse_version(manifest.at("version"));
  } catch (const UpdateError& e) {
    throw std::runtime_error(manifest_path.string() + " is not an update manifest (" + e.what() +
                             ")");
  }
  const std::string key_pem = read_file(key_path);
  const std::string public_key = release_public_key(key_pem);

  std::map<std::string, fs::path> by_name;
  for (const auto& f : files) {
    if (!by_name.emplace(f.filename().string(), f).second)
      throw std::runtime_error("two release files are named " + f.filename().string());
  }

  std::vector<std::string> lines;
  for (const char* key : PLATFORM_KEYS) {
    std::optional<UpdateInfo> info;
    try {
      info = manifest_asset(manifest, key);
    } catch (const UpdateError&) {
      throw std::runtime_error(std::string("the ") + key +
                               " asset needs an https url and a sha256 of 64 hex digits");
    }
    if (!info) continue;
    const std::string name = download_file_name(info->url);
    auto file = by_name.find(name);
    if (file == by_name.end())
      throw std::runtime_error(std::string("no release file named ") + name + " for the " + key +
                               " asset");
    if (file_sha256(file->second) != info->sha256)
      throw std::runtime_error(file->second.string() + " does not match the sha256 of the " + key +
                               " asset");
    std::optional<std::string> statement =
        release_statement(info->version, key, name, info->sha256);
    if (!statement)
      throw std::runtime_error(std::string("the ") + key +
                               " asset's version or file name holds a control character");
    std::string signature = sign_release_statement(key_pem, *statement);
    // Proves the whole chain once, with the application's own verifier.
    if (!release_signature_valid(public_key, *statement, signature))
      throw std::runtime_error("the signature does not verify");
    manifest[key]["signature"] = signature;
    lines.push_back(std::string("signed ") + key + ": " + name + " (version " + info->version +
                    ")");
    by_name.erase(file);
  }
  if (lines.empty()) throw std::runtime_error("the manifest names no mac or win asset");
  if (!by_name.empty())
    throw std::runtime_error(by_name.begin()->first + " is not named by any asset");

  write_file_atomic(manifest_path, manifest.dump(2) + "\n", 0644);
  for (const auto& line : lines) std::cout << line << "\n";
  std::cout << "release key " << public_key << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: corvane-sign-release MANIFEST PRIVATE_KEY FILE...\n";
    return 2;
  }
  try {
    std::vector<fs::path> files(argv + 3, argv + argc);
    return sign(argv[1], argv[2], files);
  } catch (const std::exception& e) {
    std::cerr << "corvane-sign-release: " << e.what() << "\n";
    return 1;
  }
}
