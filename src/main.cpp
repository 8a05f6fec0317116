/**
 * @file src/main.cpp
 * @brief Entry point of the Lumivane host.
 */
#include "src/startup.h"

int main(int argc, char *argv[]) {
  return startup::run(argc, argv, startup::host_services());
}
