#pragma once
// A private home folder for tests that start the window or its helpers (POSIX environment).

#include <stdlib.h>

#include <filesystem>

#include "varnek_test/support.hpp"

namespace varnek_test {

// Makes `home` this process's home folder: HOME and the XDG folders, at their usual places
// below it.
inline void use_as_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  // The web view's helper processes may outlive a test by a moment; keep them from writing a
  // shader cache into a home folder that is being removed.
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

// A fresh temporary folder made this process's home (see `use_as_home`), removed at the end.
class PrivateHome {
 public:
  PrivateHome() : dir_("varnek-home") { use_as_home(dir_.path()); }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace varnek_test
