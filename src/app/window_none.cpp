// Systems whose window implementation is not part of this build.
#include "app/window.h"

namespace corvane {
namespace {

class MissingWindow : public Window {
 public:
  bool run(const WindowLook& /*look*/) override {
    throw WindowError(
        "The Corvane window is not available on this system yet. Run with --browser.");
  }
};

}  // namespace

std::unique_ptr<Window> make_window() { return std::make_unique<MissingWindow>(); }

}  // namespace corvane
