#include "startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <limits>

namespace corvast_edr_gui::startup {
namespace {

TEST(DataFolder, HomeOrTmpJoinedWithTheDotFolder) {
  EXPECT_EQ(data_folder(std::filesystem::path("/home/user")), "/home/user/.corvast-edr");
  EXPECT_EQ(data_folder(std::filesystem::path("/home/user/")), "/home/user/.corvast-edr");
  EXPECT_EQ(data_folder(std::nullopt), "/tmp/.corvast-edr");
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HomeFolder, TakesHomeFromTheEnvironmentElseThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/srv/someone");
    EXPECT_EQ(home_folder(), std::filesystem::path("/srv/someone"));
  }
  std::optional<std::filesystem::path> from_database;
  {
    ScopedEnv home("HOME", nullptr);
    from_database = home_folder();
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(home_folder(), from_database) << "an empty HOME counts as none";
  }
}

TEST(CreateDataFolder, MakesParentsAndIgnoresFailure) {
  const auto root =
      std::filesystem::temp_directory_path() / ("varnek-startup-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  create_data_folder(root / "a" / "b" / ".corvast-edr");
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b" / ".corvast-edr"));
  std::ofstream(root / "file") << "x";
  create_data_folder(root / "file" / ".corvast-edr");  // a file stands in the way: no throw
  EXPECT_FALSE(std::filesystem::exists(root / "file" / ".corvast-edr"));
  create_data_folder(root / "a" / "b" / ".corvast-edr");  // already there: nothing changes
  EXPECT_TRUE(std::filesystem::is_directory(root / "a" / "b" / ".corvast-edr"));
  std::filesystem::remove_all(root);
}

TEST(RunOnThread, RunsTheJobOnANamedThreadWithTheStackAskedFor) {
  std::size_t stack = 0;
  std::string name;
  bool other_thread = false;
  const auto caller = ::pthread_self();
  const auto ran = run_on_thread("gen-app-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attributes;
    ::pthread_getattr_np(::pthread_self(), &attributes);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    char buffer[16] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name = buffer;
    other_thread = !::pthread_equal(caller, ::pthread_self());
    // A large value on the stack, as the context is.
    volatile char big[4 * 1024 * 1024];
    big[0] = 1;
    big[sizeof big - 1] = 1;
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "gen-app-context");
  EXPECT_TRUE(other_thread);
}

TEST(RunOnThread, AThreadThatCannotBeMadeIsAnErrorWithTheSystemsReason) {
  bool ran_job = false;
  const auto ran = run_on_thread("too-big", std::numeric_limits<std::size_t>::max() / 2,
                                 [&] { ran_job = true; });
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran.error().empty());
  EXPECT_FALSE(ran_job);
}

}  // namespace
}  // namespace corvast_edr_gui::startup
