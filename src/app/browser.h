// Handing an address to the system's default web browser.
#pragma once

#include <string>

namespace corvane {

// Starts the system's opener for `url` (xdg-open, open, or the shell's
// start) without waiting for it. Returns false when it could not be started;
// whether a browser really opened is not known.
bool open_in_browser(const std::string& url);

}  // namespace corvane
