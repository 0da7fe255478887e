// Stand-in entry point until the desktop application lands: it proves the
// build and run scripts work end to end.
#include <cstdio>

#include "common/version.h"

int main() {
  std::printf("Corvane %s\n", corvane::APP_VERSION);
  return 0;
}
