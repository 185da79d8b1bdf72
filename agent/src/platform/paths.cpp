// The platform functions that are plain text work, the same on every system.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace corvast_edr::platform {

std::string join_text(std::string_view dir, std::string_view name, PathStyle style) {
  std::string out(dir);
  const bool ends_in_separator =
      !dir.empty() && (dir.back() == '/' || (style == PathStyle::Windows && dir.back() == '\\'));
  if (!dir.empty() && !ends_in_separator) out.push_back(style == PathStyle::Windows ? '\\' : '/');
  out.append(name);
  return out;
}

namespace {

constexpr std::string_view kTempPrefix = ".config.json.";
constexpr std::string_view kTempSuffix = ".tmp";

// A fresh number, unlikely to have been used by any earlier process with this id.
std::uint64_t next_temporary_number() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // splitmix64 of seed + counter: distinct for every call, scattered over the whole range.
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::mutex next_name_mutex;
std::optional<std::string> next_name;  // under next_name_mutex

}  // namespace

void set_next_temporary_name(std::string name) {
  std::lock_guard lock(next_name_mutex);
  next_name = std::move(name);
}

std::string temporary_name(std::uint32_t pid) {
  {
    std::lock_guard lock(next_name_mutex);
    if (next_name) return *std::exchange(next_name, std::nullopt);
  }
  return std::string(kTempPrefix) + std::to_string(pid) + "." +
         std::to_string(next_temporary_number()) + std::string(kTempSuffix);
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

}  // namespace corvast_edr::platform
