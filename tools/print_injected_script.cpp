// print-injected-script OUT.js
// Writes the script that the shell puts into every page, so the build can hash it. The shell
// splices a fresh secret into each run's copy; here that secret is left empty, so the text is
// the part that every run shares.
#include <cstdio>
#include <varnek_shell/injected_script.hpp>

#include "source_text.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: print-injected-script OUT.js\n", stderr);
    return 2;
  }
  auto written =
      varnek_tools::write_file_atomically(argv[1], varnek_shell::injected_script_without_secret());
  if (!written) {
    std::fprintf(stderr, "print-injected-script: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
