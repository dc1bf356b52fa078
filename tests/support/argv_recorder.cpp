// A program that stands in for programs the system starts but does not
// build (a delivered workspace, an application): it appends its arguments,
// one a line and then a line "--", to $QUILLAN_ROOT/argv.txt, and exits 0.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("QUILLAN_ROOT");
  if (!root) return 2;
  std::string path = std::string(root) + "/argv.txt";
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fprintf(f, "--\n");
  return std::fclose(f) == 0 ? 0 : 4;
}
