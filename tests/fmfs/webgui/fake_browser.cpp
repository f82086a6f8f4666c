// Stands in for xdg-open in the web API tests: writes its arguments, one a line, then "--" and
// what the file named by its first argument holds, to the file FM_FAKE_BROWSER_LOG names (which
// appears whole, by a rename).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("FM_FAKE_BROWSER_LOG");
  if (!log) return 2;
  const std::string part = std::string(log) + ".part";
  {
    std::ofstream out(part);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
    if (argc > 1) {
      std::ifstream page(argv[1]);
      out << page.rdbuf();
    }
  }
  return std::rename(part.c_str(), log) == 0 ? 0 : 1;
}
