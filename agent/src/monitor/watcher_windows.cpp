// The watcher on ReadDirectoryChangesW. One directory handle per request, each with one
// overlapped read outstanding, all on one completion port that the watcher's thread waits on.
// The thread opens the handles and issues the reads itself, so that no read belongs to a
// thread that may end first; it re-issues a read before it hands the completed buffer on, and
// the loop's thread makes notifications of it in translate(). Requests wait in a list of their
// own, so that the thread answers every one, with an error once it is stopping, whichever way
// it leaves.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "monitor/watcher.hpp"
#include "platform/handle_windows.hpp"
#include "platform/platform.hpp"
#include "platform/text_windows.hpp"

namespace corvast_edr::monitor {

namespace {

constexpr DWORD kBufferSize = 16384;
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
static_assert(kFilter == 0x15F);

// Completion keys of the port: a request or the stop; a watch's key is its number (above both).
constexpr ULONG_PTR kRequestKey = 1;
constexpr ULONG_PTR kStopKey = 2;
constexpr ULONG_PTR kFirstWatchKey = 16;

AgentError last_error() { return AgentError::io(static_cast<int>(::GetLastError())); }

AgentError stopped_error() { return AgentError::message("the watcher has stopped"); }

struct Request {
  std::filesystem::path path;
  bool recursive = false;
  std::promise<Result<void>> answer;
};

struct Watch {
  platform::FileHandle dir;
  bool recursive = false;
  // The path as given (made absolute when relative): the folder that records join names to,
  // or the file that they name; an overflow names it too.
  std::string given;
  std::wstring names;  // for a file: its names, `\`-separated; only these pass
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer = std::vector<DWORD>(kBufferSize / sizeof(DWORD));
};

// What the thread hands on for one completed read: the watch's texts (its names as UTF-16, kept
// unpaired surrogates and all), then the buffer's bytes. An empty buffer stands for changes that
// the system dropped.
void put_text(std::vector<char>& out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  const auto* bytes = reinterpret_cast<const char*>(&size);
  out.insert(out.end(), bytes, bytes + sizeof size);
  out.insert(out.end(), text.begin(), text.end());
}

bool take_text(std::string_view& in, std::string& text) {
  std::uint32_t size = 0;
  if (in.size() < sizeof size) return false;
  std::memcpy(&size, in.data(), sizeof size);
  in.remove_prefix(sizeof size);
  if (in.size() < size) return false;
  text.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

std::string_view units_of(std::wstring_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t)};
}

// A file's names (see platform::file_names), `\\`-separated: no name holds a backslash.
std::wstring names_of(const std::wstring& path) {
  std::wstring joined;
  for (const auto& name : platform::file_names(path)) {
    if (!joined.empty()) joined += L'\\';
    joined += name;
  }
  return joined;
}

bool is_one_of(std::wstring_view name, std::wstring_view names) {
  for (;;) {
    const auto cut = names.find(L'\\');
    if (platform::same_file_name(name, names.substr(0, cut))) return true;
    if (cut == std::wstring_view::npos) return false;
    names.remove_prefix(cut + 1);
  }
}

std::optional<Notification> notification_for(DWORD action, std::string path) {
  Notification n;
  switch (action) {
    case FILE_ACTION_ADDED: n.kind = EventKind::Create; break;
    case FILE_ACTION_REMOVED: n.kind = EventKind::Remove; break;
    case FILE_ACTION_MODIFIED: n.kind = EventKind::Modify; break;
    case FILE_ACTION_RENAMED_OLD_NAME:
      n.kind = EventKind::Modify;
      n.modify = ModifyKind::Name;
      n.rename = RenameMode::From;
      break;
    case FILE_ACTION_RENAMED_NEW_NAME:
      n.kind = EventKind::Modify;
      n.modify = ModifyKind::Name;
      n.rename = RenameMode::To;
      break;
    default: return std::nullopt;
  }
  n.paths.push_back(std::move(path));
  return n;
}

}  // namespace

struct Watcher::Impl {
  platform::PortHandle port;
  WatcherSettings settings;  // the thread's alone
  // The requests not yet taken, and whether stopping has begun; under the mutex.
  std::mutex requests_mutex;
  // Shared, so that the answer's state outlives the thread's last touch of it.
  std::vector<std::shared_ptr<Request>> requests;
  bool stopped = false;
  // Only the thread touches these.
  std::map<ULONG_PTR, std::unique_ptr<Watch>> watches;
  ULONG_PTR next_key = kFirstWatchKey;

  void run(WatcherHandler handler);
  Result<void> add(const Request& request);
  void answer_requests();
  void leave();
  bool issue(Watch& watch);
  void end(ULONG_PTR key);
  void stop_all();
};

bool Watcher::Impl::issue(Watch& watch) {
  std::fill(watch.buffer.begin(), watch.buffer.end(), 0);
  watch.overlapped = OVERLAPPED{};
  return ::ReadDirectoryChangesW(watch.dir.get(), watch.buffer.data(), kBufferSize,
                                 watch.recursive ? TRUE : FALSE, kFilter, nullptr,
                                 &watch.overlapped, nullptr) != FALSE;
}

Result<void> Watcher::Impl::add(const Request& request) {
  // The system makes the path absolute, as it does for its own calls; the records keep the
  // path as it was given, unless it was relative.
  const std::wstring& given = request.path.native();
  auto full = platform::full_path(given);
  if (!full) return std::unexpected(std::move(full.error()));
  const std::wstring shown = platform::is_absolute(given) ? given : *full;
  const std::wstring system = platform::system_path(*full);
  const DWORD attributes = ::GetFileAttributesW(system.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  auto watch = std::make_unique<Watch>();
  std::wstring folder = system;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const auto cut = system.rfind(L'\\');
    if (cut == std::wstring::npos || cut + 1 == system.size())
      return std::unexpected(AgentError::io(ERROR_INVALID_NAME));
    folder = system.substr(0, cut);
    // `C:` alone is the drive's current folder, not its root.
    if (folder.ends_with(L':')) folder += L'\\';
    watch->names = names_of(system);
    watch->recursive = false;
  } else {
    watch->recursive = request.recursive;
  }
  watch->given = platform::narrow(shown);
  watch->dir = platform::FileHandle(::CreateFileW(
      folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
  if (!watch->dir) return std::unexpected(last_error());
  const ULONG_PTR key = next_key++;
  if (::CreateIoCompletionPort(watch->dir.get(), port.get(), key, 0) == nullptr || !issue(*watch))
    return std::unexpected(last_error());
  watches.emplace(key, std::move(watch));
  return {};
}

void Watcher::Impl::end(ULONG_PTR key) {
  const auto found = watches.find(key);
  if (found == watches.end()) return;
  watches.erase(found);
}

void Watcher::Impl::stop_all() {
  for (auto& [key, watch] : watches) {
    ::CancelIo(watch->dir.get());
    watch->dir.reset();
  }
  // Each cancelled read still completes; its buffer must live until then. One that does not
  // complete in time keeps its buffer for good rather than risk a late write into freed memory.
  const auto until = ::GetTickCount64() + 5000;
  while (!watches.empty() && ::GetTickCount64() < until) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const auto left = static_cast<DWORD>(until - ::GetTickCount64());
    if (!::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, left) &&
        overlapped == nullptr)
      break;
    if (overlapped == nullptr) continue;
    watches.erase(key);
  }
  for (auto& [key, watch] : watches) (void)watch.release();
  watches.clear();
}

void Watcher::Impl::answer_requests() {
  std::vector<std::shared_ptr<Request>> taken;
  {
    std::lock_guard lock(requests_mutex);
    taken.swap(requests);
  }
  for (const auto& request : taken) request->answer.set_value(add(*request));
}

// Whichever way the thread leaves: no request is taken from now on, and those still waiting get
// their error before the watches go.
void Watcher::Impl::leave() {
  std::vector<std::shared_ptr<Request>> taken;
  {
    std::lock_guard lock(requests_mutex);
    stopped = true;
    taken.swap(requests);
  }
  for (const auto& request : taken) request->answer.set_value(std::unexpected(stopped_error()));
  stop_all();
}

void Watcher::Impl::run(WatcherHandler handler) {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const bool fail = settings.fail_wait && settings.fail_wait();
    if (fail) ::SetLastError(ERROR_INVALID_HANDLE);
    const BOOL ok = !fail && ::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped,
                                                         INFINITE) != FALSE;
    if (overlapped == nullptr) {
      if (!ok) {
        handler(WatcherError{"watcher stopped: " + last_error().text()});
        break;
      }
      if (key == kStopKey) break;
      if (key == kRequestKey) answer_requests();
      continue;
    }
    const auto found = watches.find(key);
    if (found == watches.end()) continue;
    Watch& watch = *found->second;
    const DWORD status = ok ? ERROR_SUCCESS : ::GetLastError();
    if (status == ERROR_OPERATION_ABORTED) {
      end(key);
      continue;
    }
    if (settings.before_read) settings.before_read();
    std::vector<char> raw;
    put_text(raw, watch.given);
    put_text(raw, units_of(watch.names));
    const auto* data = reinterpret_cast<const char*>(watch.buffer.data());
    raw.insert(raw.end(), data, data + std::min(bytes, kBufferSize));
    // The next read first, so that nothing waits on the hand-over; a read that cannot be issued
    // again (the folder is gone) ends the watch without a word.
    const bool again = issue(watch);
    // A zero-byte completion is an overflow, unless the watch is ending anyway.
    if (bytes > 0 || again) handler(RawEvents{std::move(raw)});
    if (!again) end(key);
  }
  leave();
}

void Watcher::Release::operator()(Impl* impl) const noexcept { delete impl; }

void Watcher::run(Impl& impl, WatcherHandler handler) { impl.run(std::move(handler)); }

Result<Watcher::Owned> Watcher::open(WatcherSettings settings) {
  Owned impl(new Impl);
  impl->port = platform::PortHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!impl->port) return std::unexpected(last_error().context("CreateIoCompletionPort"));
  impl->settings = std::move(settings);
  return impl;
}

Result<void> Watcher::watch(const std::filesystem::path& path, bool recursive) {
  auto request = std::make_shared<Request>(path, recursive);
  auto answer = request->answer.get_future();
  {
    std::lock_guard lock(impl_->requests_mutex);
    if (impl_->stopped) return std::unexpected(stopped_error());
    impl_->requests.push_back(request);
  }
  if (!::PostQueuedCompletionStatus(impl_->port.get(), 0, kRequestKey, nullptr)) {
    auto error = last_error();
    std::lock_guard lock(impl_->requests_mutex);
    auto& waiting = impl_->requests;
    // Still waiting: nobody will look for it. Taken: the thread answers it.
    if (const auto at = std::find(waiting.begin(), waiting.end(), request); at != waiting.end()) {
      waiting.erase(at);
      return std::unexpected(std::move(error));
    }
  }
  return answer.get();
}

void Watcher::translate(const RawEvents& raw, const Deliver& deliver) {
  std::string_view in(raw.bytes.data(), raw.bytes.size());
  std::string given;
  std::string names_units;
  if (!take_text(in, given) || !take_text(in, names_units)) return;
  if (in.empty()) {
    // The system dropped changes: the watched path is named once, never silence.
    Notification changed;
    changed.paths.push_back(given);
    deliver(std::move(changed));
    return;
  }
  std::wstring names(names_units.size() / sizeof(wchar_t), L'\0');
  std::memcpy(names.data(), names_units.data(), names.size() * sizeof(wchar_t));
  for (;;) {
    FILE_NOTIFY_INFORMATION head{};
    constexpr std::size_t head_size = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    if (in.size() < head_size) return;
    std::memcpy(&head, in.data(), head_size);
    if (in.size() < head_size + head.FileNameLength) return;
    std::wstring name(head.FileNameLength / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), in.data() + head_size, name.size() * sizeof(wchar_t));
    if (names.empty()) {
      const auto path =
          platform::join_text(given, platform::narrow(name), platform::PathStyle::Windows);
      if (auto n = notification_for(head.Action, path)) deliver(std::move(*n));
    } else if (is_one_of(name, names)) {
      if (auto n = notification_for(head.Action, given)) deliver(std::move(*n));
    }
    if (head.NextEntryOffset == 0 || head.NextEntryOffset > in.size()) return;
    in.remove_prefix(head.NextEntryOffset);
  }
}

std::expected<WatcherItem, RecvError> Watcher::wait(Receiver<WatcherItem>& receiver,
                                                    std::chrono::milliseconds timeout) {
  return receiver.recv_for(timeout);
}

void Watcher::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->requests_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  ::PostQueuedCompletionStatus(impl_->port.get(), 0, kStopKey, nullptr);
}

}  // namespace corvast_edr::monitor
