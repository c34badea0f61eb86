// The Kestrav application.
#include <cstdlib>

#include "app/startup.h"
#include "platform/panic.h"

int main() {
  try {
    return app::run();
  } catch (const platform::Panic& p) {
    platform::report_panic(p.description());
    return 101;
  }
}
