// The Kestrav application.
#include "bin/application.h"

int main(int argc, char** argv) {
  // The updater's trial of this program as a release, before anything else.
  if (auto checked = kestrav_bin::run_update_check()) return *checked;
  return kestrav_bin::run_application(argc, argv);
}
