// The event log on real folders, including many writers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "corvast_edr/corvast_edr.hpp"
#include "test_support.hpp"

namespace corvast_edr {
namespace {

using varnek_test::read_file;
using varnek_test::TempDir;

// Points standard output (or another of the standard descriptors) at `target` for the scope.
class StdoutTo {
 public:
  // Flushes stdio first so anything buffered before the switch reaches the old target, keeps a
  // duplicate of the old descriptor in saved_, then makes which refer to target; which defaults to
  // standard output but may be standard error.
  explicit StdoutTo(int target, int which = STDOUT_FILENO) : which_(which) {
    std::fflush(stdout);
    saved_ = ::dup(which_);
    ::dup2(target, which_);
  }
  // Copying is removed so only one object restores which and closes saved_.
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  // Flushes so output buffered inside the scope lands in target, and clears stdout's error flag,
  // which a failed write to a closed pipe or descriptor may have set, before the old descriptor is
  // put back.
  ~StdoutTo() {
    std::fflush(stdout);
    std::clearerr(stdout);
    ::dup2(saved_, which_);
    ::close(saved_);
  }

 private:
  int which_;
  // Duplicate of the original descriptor, closed once it has been restored.
  int saved_ = -1;
};

// The timestamp is fixed, so two calls with the same path give the same JSON line and a test can
// build the expected log bytes separately from what it emitted.
telemetry::EventData event_for(const std::string& path) {
  auto event = telemetry::EventData::file_access(path, "modified");
  event.timestamp = "2026-12-14T06:30:00.500+00:00";
  return event;
}

// With no log yet, one emit creates events.jsonl holding exactly the record and its LF, and prints
// the same bytes on standard output.
TEST(Emit, FirstEventCreatesTheLogWithOneLineAndPrintsIt) {
  TempDir tmp;
  const auto out_path = tmp / "stdout.txt";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  const auto event = event_for("/etc/hosts");
  {
    StdoutTo redirect(out);
    emit(tmp.path(), event);
  }
  ::close(out);
  const std::string line = event.to_json_line() + "\n";
  EXPECT_EQ(read_file(tmp / "events.jsonl"), line);
  EXPECT_EQ(read_file(out_path), line);
}

TEST(Emit, EventsAreAppendedInCallOrder) {
  TempDir tmp;
  const int null = ::open("/dev/null", O_WRONLY);
  {
    StdoutTo redirect(null);
    emit(tmp.path(), event_for("/one"));
    emit(tmp.path(), event_for("/two"));
  }
  ::close(null);
  EXPECT_EQ(read_file(tmp / "events.jsonl"),
            event_for("/one").to_json_line() + "\n" + event_for("/two").to_json_line() + "\n");
}

TEST(Emit, MissingFolderIsNotCreated) {
  TempDir tmp;
  const auto dir = tmp / "gone";
  const int null = ::open("/dev/null", O_WRONLY);
  {
    StdoutTo redirect(null);
    emit(dir, event_for("/x"));
  }
  ::close(null);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Emit, AppendsWhileAReaderHoldsTheLogOpen) {
  TempDir tmp;
  const int null = ::open("/dev/null", O_WRONLY);
  // This redirect lasts to the end of the test; closing null below leaves standard output working,
  // since it refers to a duplicate.
  StdoutTo redirect(null);
  emit(tmp.path(), event_for("/first"));
  const int reader = ::open((tmp / "events.jsonl").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  emit(tmp.path(), event_for("/second"));
  ::close(reader);
  ::close(null);
  EXPECT_EQ(read_file(tmp / "events.jsonl"),
            event_for("/first").to_json_line() + "\n" + event_for("/second").to_json_line() + "\n");
}

TEST(Emit, ClosedStandardOutputDoesNotStopTheAppend) {
  TempDir tmp;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // nobody reads: writing raises SIGPIPE and fails with EPIPE
  {
    StdoutTo redirect(pipe_fds[1]);
    emit(tmp.path(), event_for("/still/logged"));
  }
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_file(tmp / "events.jsonl"), event_for("/still/logged").to_json_line() + "\n");
  // The SIGPIPE raised by writing to the pipe with no reader must neither end the process nor be
  // left pending for it once emit returns, and the log still gets the record.
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Emit, WithoutStandardOutputTheAppendGoesOn) {
  TempDir tmp;
  const int null = ::open("/dev/null", O_WRONLY);
  {
    StdoutTo redirect(null);
    ::close(STDOUT_FILENO);
    // Descriptor 1 is closed here, so writing to standard output fails, yet the record still
    // reaches the log; the destructor then puts the saved descriptor back.
    emit(tmp.path(), event_for("/no/console"));
  }
  ::close(null);
  EXPECT_EQ(read_file(tmp / "events.jsonl"), event_for("/no/console").to_json_line() + "\n");
}

TEST(Emit, ATornLastLineIsEndedBeforeTheNextRecord) {
  const std::string line = event_for("/next").to_json_line() + "\n";
  // Each case gives the log's bytes before one emit and the bytes expected after it.
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // An empty file or one ending in LF gets the record as is; the torn line gets one LF first; a
  // file ending in CR gets an LF after the CR, since only LF counts as a line end.
  for (const Case& c : {Case{"empty", "", line}, Case{"whole", "{}\n", "{}\n" + line},
                        Case{"torn", "{\"severity\":\"CRI", "{\"severity\":\"CRI\n" + line},
                        Case{"cr_only", "{}\r", "{}\r\n" + line}}) {
    TempDir tmp;
    varnek_test::write_file(tmp / "events.jsonl", c.before);
    const int null = ::open("/dev/null", O_WRONLY);
    {
      StdoutTo redirect(null);
      emit(tmp.path(), event_for("/next"));
    }
    ::close(null);
    EXPECT_EQ(read_file(tmp / "events.jsonl"), c.after) << c.name;
  }
}

TEST(Emit, ALineTornByAnotherWriterBetweenTwoRecordsIsEndedToo) {
  TempDir tmp;
  const int null = ::open("/dev/null", O_WRONLY);
  StdoutTo redirect(null);
  emit(tmp.path(), event_for("/one"));
  { std::ofstream(tmp / "events.jsonl", std::ios::binary | std::ios::app) << "{\"partial"; }
  emit(tmp.path(), event_for("/two"));
  ::close(null);
  EXPECT_EQ(read_file(tmp / "events.jsonl"), event_for("/one").to_json_line() + "\n{\"partial\n" +
                                                 event_for("/two").to_json_line() + "\n");
}

// The replacement has the same byte count as the log just written but is all x with no LF, so an
// LF is expected after it; a matching size alone does not show the last line is whole.
TEST(Emit, ALogReplacedByAnotherOfTheSameSizeIsCheckedForATornLine) {
  TempDir tmp;
  const auto log = tmp / "events.jsonl";
  const int null = ::open("/dev/null", O_WRONLY);
  std::string other;
  {
    StdoutTo redirect(null);
    emit(tmp.path(), event_for("/one"));
    // Made while the log is still there, so another file, of the same size and torn.
    other.assign(read_file(log).size(), 'x');
    varnek_test::write_file(tmp / "other", other);
    std::filesystem::rename(tmp / "other", log);
    emit(tmp.path(), event_for("/two"));
  }
  ::close(null);
  EXPECT_EQ(read_file(log), other + "\n" + event_for("/two").to_json_line() + "\n");
}

// Records written either one emit each or all in one emit_lines.
using Writer = void (*)(const std::filesystem::path&, const std::vector<telemetry::EventData>&);

void one_by_one(const std::filesystem::path& dir, const std::vector<telemetry::EventData>& events) {
  for (const auto& event : events) emit(dir, event);
}

// Joins all records with to_json_lines and writes them in one emit_lines call.
void all_at_once(const std::filesystem::path& dir,
                 const std::vector<telemetry::EventData>& events) {
  emit_lines(dir, telemetry::to_json_lines(events));
}

// Run for both writers. Traced: /first succeeds; with the log a link to /dev/full, three failing
// records give one stderr line; the kept records then succeed with no new message; one more
// failure starts a new run and a second line.
TEST(Emit, AFailingAppendIsSaidOnceOnStandardErrorUntilOneSucceeds) {
  for (const Writer write : {one_by_one, all_at_once}) {
    TempDir tmp;
    const auto log = tmp / "events.jsonl";
    const auto err_path = tmp / "stderr.txt";
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    // The link is followed, so the reason names the device it points to, and the message carries
    // the log's full path.
    const std::string full_line =
        "failed to append to " + log.string() + ": not a regular file (a device)\n";
    const std::vector<telemetry::EventData> kept = {event_for("/kept"), event_for("/kept/too")};
    {
      StdoutTo out(null);
      StdoutTo to_file(err, STDERR_FILENO);
      // One append that succeeds ends whatever run of failures came before.
      emit(tmp.path(), event_for("/first"));
      std::filesystem::remove(log);
      // A device in the log's place: every append fails.
      std::filesystem::create_symlink("/dev/full", log);
      write(tmp.path(), {event_for("/lost/1"), event_for("/lost/2")});
      write(tmp.path(), {event_for("/lost/3")});
      EXPECT_EQ(read_file(err_path), full_line);
      std::filesystem::remove(log);
      write(tmp.path(), kept);
      EXPECT_EQ(read_file(err_path), full_line);
      // Only the kept records are in the new log; the failed ones are not written later.
      EXPECT_EQ(read_file(log), telemetry::to_json_lines(kept));
      std::filesystem::remove(log);
      std::filesystem::create_symlink("/dev/full", log);
      write(tmp.path(), {event_for("/lost/4")});
    }
    ::close(err);
    ::close(null);
    EXPECT_EQ(read_file(err_path), full_line + full_line);
  }
}

// The middle path holds an LF and quotes, so batched and single writes are also compared on a
// record whose JSON text needs escaping.
std::vector<telemetry::EventData> some_events() {
  return {event_for("/b/1"), event_for("/b/2\n\"quoted\""), event_for("/b/3")};
}

// For each starting state of the log, the same events are written one per emit and then batched,
// each in a fresh folder, and both runs must leave identical log and standard output bytes.
TEST(EmitLines, StoreAndPrintWhatOneEmitPerRecordWould) {
  const auto events = some_events();
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no log yet
  };
  for (const Case& c : {Case{"no_log", std::nullopt}, Case{"empty", ""}, Case{"whole", "{}\n"},
                        Case{"torn", "{\"severity\":\"CRI"}}) {
    // Index 0 holds the one-by-one run, index 1 the batched run.
    std::string stored[2];
    std::string printed[2];
    for (int batched = 0; batched < 2; ++batched) {
      TempDir tmp;
      if (c.before) varnek_test::write_file(tmp / "events.jsonl", *c.before);
      const auto out_path = tmp / "stdout.txt";
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(out, 0);
      {
        StdoutTo redirect(out);
        (batched == 1 ? all_at_once : one_by_one)(tmp.path(), events);
      }
      ::close(out);
      stored[batched] = read_file(tmp / "events.jsonl");
      printed[batched] = read_file(out_path);
    }
    EXPECT_EQ(stored[1], stored[0]) << c.name;
    EXPECT_EQ(printed[1], printed[0]) << c.name;
    // Standard output gets only the new records, so a torn line in the log adds no LF there.
    EXPECT_EQ(printed[1], telemetry::to_json_lines(events)) << c.name;
  }
}

// emit_lines ends text that lacks a final LF, in both the log and standard output, so the
// following emit's record starts on a line of its own.
TEST(EmitLines, ALastLineWithoutItsLfIsStoredAndPrintedWhole) {
  const std::string one = event_for("/one").to_json_line();
  const std::string two = event_for("/two").to_json_line();
  // One line without LF, then two lines of which only the first has LF.
  for (const std::string& lines : {one, one + "\n" + two}) {
    TempDir tmp;
    const auto out_path = tmp / "stdout.txt";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    {
      StdoutTo redirect(out);
      emit_lines(tmp.path(), lines);
      emit(tmp.path(), event_for("/next"));
    }
    ::close(out);
    const std::string whole = lines + "\n" + event_for("/next").to_json_line() + "\n";
    EXPECT_EQ(read_file(tmp / "events.jsonl"), whole);
    EXPECT_EQ(read_file(out_path), whole);
  }
}

TEST(EmitLines, NothingToWriteLeavesTheLogAlone) {
  TempDir tmp;
  emit_lines(tmp.path(), "");
  EXPECT_FALSE(std::filesystem::exists(tmp / "events.jsonl"));
}

// Runs in a child marked unprivileged, since permission bits do not restrict root; the log may be
// written but not read, so appending to it must not need read access.
TEST(Emit, AWriteOnlyLogIsStillAppendedTo) {
  const auto log_bytes = corvast_edr::testing::in_child(
      [] {
        TempDir tmp;
        const auto log = tmp / "events.jsonl";
        varnek_test::write_file(log, "{}\n");
        std::filesystem::permissions(log, std::filesystem::perms::owner_write);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        emit(tmp.path(), event_for("/appended"));
        std::filesystem::permissions(log, std::filesystem::perms::owner_all);
        return read_file(log);
      },
      /*unprivileged=*/true);
  EXPECT_EQ(log_bytes, "{}\n" + event_for("/appended").to_json_line() + "\n");
}

TEST(Emit, ALogThatIsAPipeNobodyEmptiesNeverHoldsTheCallerUp) {
  TempDir tmp;
  const auto log = tmp / "events.jsonl";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // Held open but never read: once its buffer is full, a blocking write would wait forever.
  const int holder = ::open(log.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  // Run in a child with a ten-second limit, so an emit that blocks shows up as a missing result
  // instead of a hung test.
  const auto done = corvast_edr::testing::in_child(
      [&] {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        for (int i = 0; i < 2000; ++i) emit(tmp.path(), event_for("/e/" + std::to_string(i)));
        return std::string("done");
      },
      false, std::chrono::seconds(10));
  ::close(holder);
  EXPECT_EQ(done, std::optional<std::string>("done")) << "emit blocked on the pipe";
}

// For each kind of non-regular log, three emits must write exactly one line to standard error, the
// same once-per-run rule as for failed appends.
TEST(Emit, ALogThatIsNotARegularFileIsSaidOnceAndGetsNoRecord) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& log)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"fifo_without_reader", [](const auto& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "not a regular file (a named pipe)"},
      {"link_to_dev_null",
       [](const auto& log) { std::filesystem::create_symlink("/dev/null", log); },
       "not a regular file (a device)"},
  };
  for (const Case& c : cases) {
    // In a child with a time limit, because opening a FIFO for writing waits for a reader unless
    // done non-blocking.
    const auto err = corvast_edr::testing::in_child(
        [&] {
          TempDir tmp;
          const auto log = tmp / "events.jsonl";
          c.make(log);
          const auto err_path = tmp / "stderr.txt";
          const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, STDOUT_FILENO);
          ::dup2(err_fd, STDERR_FILENO);
          for (int i = 0; i < 3; ++i) emit(tmp.path(), event_for("/lost/" + std::to_string(i)));
          std::string text = read_file(err_path);
          // Replaces every occurrence of the temporary folder's path, which differs from run to
          // run, with <tmp>.
          for (std::size_t at; (at = text.find(tmp.path().string())) != std::string::npos;)
            text.replace(at, tmp.path().string().size(), "<tmp>");
          return text;
        },
        false, std::chrono::seconds(10));
    ASSERT_TRUE(err) << c.name << ": emit did not return";
    EXPECT_EQ(*err, "failed to append to <tmp>/events.jsonl: " + c.reason + "\n") << c.name;
  }
}

TEST(Emit, AnotherUsersLockOnTheLogNeverHoldsTheCallerUp) {
  TempDir tmp;
  const auto log = tmp / "events.jsonl";
  emit(tmp.path(), event_for("/first"));
  // Anyone who may read the log may lock it; a reader that never lets go must not stop
  // the recording.
  const int reader = ::open(log.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  // Run in a child with a ten-second limit while the shared lock is held; a missing result means
  // emit waited on the lock.
  const auto done = corvast_edr::testing::in_child(
      [&] {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        emit(tmp.path(), event_for("/second"));
        return std::string("done");
      },
      false, std::chrono::seconds(10));
  ::close(reader);
  ASSERT_EQ(done, std::optional<std::string>("done")) << "emit waited for the reader's lock";
  EXPECT_EQ(read_file(log),
            event_for("/first").to_json_line() + "\n" + event_for("/second").to_json_line() + "\n");
}

// Each writer's lines carry a long path of its own, so that a torn or interleaved write
// would show as a line that is not one of the expected ones.
std::string path_of(int writer, int index) {
  // Writer 3's path, for example, ends with 2111 letters d, so each writer's lines differ in both
  // letter and length.
  return "/writer-" + std::to_string(writer) + "/event-" + std::to_string(index) + "/" +
         std::string(static_cast<std::size_t>(2000 + writer * 37),
                     static_cast<char>('a' + writer % 26));
}

// Builds every line the writers should have produced, then checks that the log ends in LF, that
// each line read is one of them, and that count and set both match: the count catches a duplicated
// line the set would absorb, the set a missing one.
void expect_every_line_whole(const std::string& log, int writers, int per_writer) {
  std::set<std::string> expected;
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < per_writer; ++i) expected.insert(event_for(path_of(w, i)).to_json_line());
  }
  ASSERT_EQ(log.back(), '\n');
  std::istringstream lines(log);
  std::set<std::string> seen;
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(expected.count(line) == 1) << "damaged line of " << line.size() << " bytes";
    seen.insert(line);
  }
  EXPECT_EQ(count, expected.size());
  EXPECT_EQ(seen, expected);
}

TEST(Emit, LinesOfConcurrentThreadsStayWhole) {
  TempDir tmp;
  constexpr int threads = 8;
  constexpr int per_thread = 300;
  const int null = ::open("/dev/null", O_WRONLY);
  {
    StdoutTo redirect(null);
    std::vector<std::thread> writers;
    for (int w = 0; w < threads; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < per_thread; ++i) emit(tmp.path(), event_for(path_of(w, i)));
      });
    }
    for (auto& writer : writers) writer.join();
  }
  ::close(null);
  expect_every_line_whole(read_file(tmp / "events.jsonl"), threads, per_thread);
}

// Each forked child emits its records on its own, so lines must stay whole across processes, not
// only across threads in one process.
TEST(Emit, LinesOfConcurrentProcessesStayWhole) {
  TempDir tmp;
  constexpr int processes = 4;
  constexpr int per_process = 300;
  std::vector<pid_t> children;
  for (int w = 0; w < processes; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      for (int i = 0; i < per_process; ++i) emit(tmp.path(), event_for(path_of(w, i)));
      // _exit runs no atexit handlers and does not flush stdio, so standard output is flushed by
      // hand first.
      std::fflush(stdout);
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_every_line_whole(read_file(tmp / "events.jsonl"), processes, per_process);
}

}  // namespace
}  // namespace corvast_edr
