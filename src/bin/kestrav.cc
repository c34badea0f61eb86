// The Kestrav application.
#include "bin/application.h"

int main(int argc, char** argv) {
  return kestrav_bin::run_application(argc, argv);
}
