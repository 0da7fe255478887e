// The desktop application's entry point; everything else is in the app library.
#include "app/startup.h"

int main(int argc, char** argv) { return corvane::run_app(argc, argv); }
