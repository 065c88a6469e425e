#include <cstdio>
#include <cstring>

#include "cmd/tamrik/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "version") == 0) {
      std::printf("quorel %s\n", tamrik::kVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "quorel %s: the backend is not built yet; try --version\n",
               tamrik::kVersion);
  return 2;
}
