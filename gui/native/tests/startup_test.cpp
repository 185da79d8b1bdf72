/*
 * Checks two start-up helpers in conditions a test can set up. open_missing_standard_streams runs
 * in a forked child after chosen standard descriptors are closed; the child reports through a pipe
 * where descriptors 0 to 2 point and which number a fresh open gets. run_on_thread is checked for
 * running its job on a separate thread that carries the given name and at least the stack asked
 * for, and for returning the system's reason, without running the job, when no thread can be made.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace corvast_edr_gui::startup {
namespace {

// Where each of the three standard descriptors points, after `closed` were closed and the
// missing ones opened again, in a child process; and the descriptor a new open then gets.
std::string standard_streams_after_closing(const std::vector<int>& closed) {
  // The child writes its report into the pipe, and the parent reads until end of file.
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // Closing in the child leaves the test process's own descriptors untouched.
    for (const int fd : closed) ::close(fd);
    open_missing_standard_streams();
    std::string text;
    for (int fd = 0; fd <= 2; ++fd) {
      char target[256] = {};
      // readlink on /proc/self/fd/N gives what the descriptor points at; a failed readlink is
      // reported as "closed".
      const auto n =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      text += n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed";
      text += ' ';
    }
    // A new open takes the lowest free number, so "above" means 0, 1 and 2 are all in use.
    const int next = ::open("/dev/null", O_RDONLY);
    text += next > 2 ? "above" : std::to_string(next);
    // _exit ends the forked copy without running exit handlers or gtest's own teardown.
    [[maybe_unused]] const auto written = ::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

// The test process's own targets for descriptors 1 and 2 are read first, because the child
// inherits them: a descriptor left open must keep its target, while a closed one must be reopened
// on /dev/null.
TEST(StandardStreams, EachClosedOneIsOpenedOnDevNullAndTheOthersStay) {
  char own[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/1", own, sizeof own - 1), 0);
  const std::string out = own;
  char own_err[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/2", own_err, sizeof own_err - 1), 0);
  const std::string err = own_err;
  EXPECT_EQ(standard_streams_after_closing({0, 1, 2}), "/dev/null /dev/null /dev/null above");
  EXPECT_EQ(standard_streams_after_closing({2}), "/dev/null " + out + " /dev/null above");
  EXPECT_EQ(standard_streams_after_closing({1}),
            "/dev/null " + std::string("/dev/null ") + err + " above");
}

TEST(RunOnThread, RunsTheJobOnANamedThreadWithTheStackAskedFor) {
  std::size_t stack = 0;
  std::string name;
  bool other_thread = false;
  const auto caller = ::pthread_self();
  // Asks for 8 MiB. The job reads back its own stack size, name and thread identity, then touches
  // both ends of a 4 MiB array, which needs that stack. "gen-app-context" is 15 characters, which
  // fits the 16-byte name buffer with its terminator.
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
  // At least the requested size, since the system may round it up.
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(name, "gen-app-context");
  EXPECT_TRUE(other_thread);
}

TEST(RunOnThread, AThreadThatCannotBeMadeIsAnErrorWithTheSystemsReason) {
  bool ran_job = false;
  // Half the largest size_t cannot be given as a stack, so creating the thread fails; the error
  // text must not be empty, and the job must not run.
  const auto ran = run_on_thread("too-big", std::numeric_limits<std::size_t>::max() / 2,
                                 [&] { ran_job = true; });
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran.error().empty());
  EXPECT_FALSE(ran_job);
}

}  // namespace
}  // namespace corvast_edr_gui::startup
