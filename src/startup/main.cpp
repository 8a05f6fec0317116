/**
 * @file src/startup/main.cpp
 * @brief Entry point of the Lumivane host.
 */
#include "src/startup/startup.h"

int main(int argc, char *argv[]) {
  return startup::run(argc, argv, startup::host_services());
}
