#include "event_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_file.hpp"

namespace corvast_edr_gui::event_log {
namespace {

// Large enough that the scan, not the read calls, sets the pace; small enough to stay in cache.
constexpr std::size_t kCountChunk = 256 * 1024;
// A few hundred typical records.
constexpr std::size_t kTailChunk = 64 * 1024;

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

File open_unbuffered(const std::filesystem::path& path) {
  File file(log_file::open_for_reading(path));
  // Every read is a large one of our own; a stdio buffer would only add a copy.
  if (file) std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

std::uint64_t count_feeds(const char* data, std::size_t size) {
  std::uint64_t feeds = 0;
  const char* end = data + size;
  while ((data = static_cast<const char*>(
              std::memchr(data, '\n', static_cast<std::size_t>(end - data))))) {
    ++feeds;
    ++data;
  }
  return feeds;
}

// The bytes of a file from some offset to a fixed end, grown towards the file's start.
struct TailWindow {
  std::FILE* file;
  std::uint64_t start;  // file offset of bytes[0]
  std::string bytes;

  // Puts up to `want` more bytes in front; false on a read error.
  bool grow(std::size_t want) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(want, start));
    std::string chunk(count, '\0');
    const std::uint64_t offset = start - count;
    if (!log_file::seek(file, offset)) return false;
    if (std::fread(chunk.data(), 1, count, file) != count) return false;
    chunk += bytes;
    bytes = std::move(chunk);
    start = offset;
    return true;
  }
};

}  // namespace

std::uint64_t count_lines(const std::filesystem::path& path) {
  const File file = open_unbuffered(path);
  if (!file) return 0;
  std::vector<char> buffer(kCountChunk);
  std::uint64_t feeds = 0;
  bool open_end = false;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) break;
    feeds += count_feeds(buffer.data(), got);
    open_end = buffer[got - 1] != '\n';
  }
  if (std::ferror(file.get())) return 0;
  return feeds + (open_end ? 1 : 0);
}

void visit_last_lines(const std::filesystem::path& path, std::uint64_t limit,
                      const std::function<void(std::string_view)>& line) {
  if (limit == 0) return;
  const File file = open_unbuffered(path);
  if (!file) return;
  // Later appends are not looked at: the reader sees the prefix that existed at this point.
  const auto size = log_file::seek_end(file.get());
  if (!size || *size == 0) return;

  TailWindow window{file.get(), *size, {}};
  if (!window.grow(kTailChunk)) return;
  std::uint64_t line_end = window.start + window.bytes.size();
  // A final line feed ends the last line; it does not begin an empty one.
  bool has_feed = window.bytes.back() == '\n';
  if (has_feed) --line_end;

  for (std::uint64_t taken = 0;;) {
    const std::string_view before(window.bytes.data(),
                                  static_cast<std::size_t>(line_end - window.start));
    const std::size_t feed = before.rfind('\n');
    if (feed == std::string_view::npos && window.start > 0) {
      // The line begins before the window: keep only it, and read back at least as far again.
      window.bytes.resize(before.size());
      if (!window.grow(std::max(kTailChunk, window.bytes.size()))) return;
      continue;
    }
    std::string_view text = before.substr(feed == std::string_view::npos ? 0 : feed + 1);
    if (has_feed && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
    if (++taken == limit || feed == std::string_view::npos) return;
    line_end = window.start + feed;
    has_feed = true;
  }
}

}  // namespace corvast_edr_gui::event_log
