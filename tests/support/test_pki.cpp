/*
 * Creates a throw-away certificate authority in `dir` by running the openssl command, then a valid
 * server certificate and an expired one from a single key and signing request. Each step needs the
 * files the step before wrote, so the order of the run calls matters. Any failing step throws and
 * stops the rest.
 */
#include "test_pki.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvane::testing {
namespace {

void run(const std::string& cmd) {
  // The command's output is thrown away, so a failure shows only as the thrown message naming the
  // command.
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto p = [&](const char* name) { return (dir / name).string(); };
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "expired.pem"};

  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=CorvaneTestCA -keyout " +
      p("ca.key") + " -out " + p("ca.pem"));
  {
    // The block closes the stream, so the extension file is complete on disk before openssl reads
    // it.
    std::ofstream ext(dir / "ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + p("server.key") +
      " -out " + p("server.csr"));
  run("openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
      p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
      p("server.pem"));
  // Expired: its end lies a day before its start, so it is never valid.
  run("openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
      p("ca.key") + " -CAcreateserial -days -1 -extfile " + p("ext.cnf") + " -out " +
      p("expired.pem"));
  return pki;
}

}  // namespace corvane::testing
