// Shared set-up of the updater tests: a home folder in a sandbox, a fake
// platform, and update servers over https (trusted through a throw-away
// authority) and plain http on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "fake_platform.h"
#include "sandbox.h"
#include "test_helpers.h"
#include "test_pki.h"
#include "update_server.h"
#include "updater/updater.h"

namespace corvane::testing {

inline constexpr const char* HTTPS_ONLY = "Updates must come from an https address";

// Runs `fn` and expects an UpdateError with exactly `message`.
inline void expect_update_error(const std::function<void()>& fn, const std::string& message) {
  EXPECT_EQ(error_of<UpdateError>(fn), message);
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new Sandbox;
    pki_ = new TestPki(make_test_pki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  void SetUp() override {
    platform.home = home.path();
    platform.key = "mac";
    https = std::make_unique<UpdateServer>(pki_->server_cert.string(), pki_->server_key.string());
  }

  // Without a release key, whatever key this build carries: these tests are
  // about unsigned releases; signatures are tested with keys of their own.
  [[nodiscard]] Updater updater() { return Updater(platform, pki_->ca_cert.string(), ""); }
  [[nodiscard]] static std::string ca_file() { return pki_->ca_cert.string(); }

  Sandbox home;
  FakePlatform platform;
  std::unique_ptr<UpdateServer> https;
  UpdateServer http;

 private:
  static inline Sandbox* pki_dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
};

}  // namespace corvane::testing
