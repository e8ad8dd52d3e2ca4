/*
 * Parses the command-line arguments into Options and runs the server. "--help" on its own prints
 * the usage; an invalid argument prints the error and the usage and exits with 2.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "devserver.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    fputs(devserver::Usage(), stdout);
    return 0;
  }
  devserver::Options options;
  std::string error;
  if (!devserver::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    fprintf(stderr, "tvx-devserver: %s\n%s", error.c_str(), devserver::Usage());
    return 2;
  }
  return devserver::Run(options);
}
