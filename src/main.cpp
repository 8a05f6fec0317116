/**
 * @file src/main.cpp
 * @brief Entry point of the Lumivane host.
 */
int main(int, char *[]) {
  return 0;
}
