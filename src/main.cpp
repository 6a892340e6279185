#include <cstdio>

int main() {
  std::fputs("ledvar: the server is not built yet\n", stderr);
  return 1;
}
