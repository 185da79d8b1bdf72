// Feeds arbitrary bytes to the strict config.json reader. Whatever it accepts must come back
// unchanged through the writer and the reader again, and its verdict must agree with a second,
// independent JSON parser (nlohmann's) wherever the two are meant to agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "corvast_edr/config.hpp"

namespace {

using corvast_edr::config::Config;
using nlohmann::json;

std::optional<std::vector<std::string>> string_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    list.push_back(entry.get<std::string>());
  }
  return list;
}

// The record that `value` stands for, by the file format's rules; none when it must be rejected.
std::optional<Config> expected_config(const json& value) {
  Config config;
  if (value.is_object()) {
    const auto paths = value.find("protected_paths");
    if (paths == value.end()) return std::nullopt;
    auto list = string_list(*paths);
    if (!list) return std::nullopt;
    config.protected_paths = std::move(*list);
    if (const auto telemetry = value.find("process_telemetry"); telemetry != value.end()) {
      if (!telemetry->is_boolean()) return std::nullopt;
      config.process_telemetry = telemetry->get<bool>();
    }
    return config;
  }
  if (value.is_array() && (value.size() == 1 || value.size() == 2)) {
    auto list = string_list(value[0]);
    if (!list) return std::nullopt;
    config.protected_paths = std::move(*list);
    if (value.size() == 2) {
      if (!value[1].is_boolean()) return std::nullopt;
      config.process_telemetry = value[1].get<bool>();
    }
    return config;
  }
  return std::nullopt;
}

// Inputs on which the two parsers may differ on purpose: nlohmann rejects lone surrogate escapes
// and numbers beyond double range even inside skipped values, which our reader only checks.
bool may_differ_on_rejection(std::string_view text) {
  if (text.find("\\u") != std::string_view::npos) return true;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if ((text[i] == 'e' || text[i] == 'E') && text[i - 1] >= '0' && text[i - 1] <= '9') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvast_edr::config::parse_file_text(text);
  if (parsed) {
    const auto written = corvast_edr::config::to_file_text(*parsed);
    const auto again = corvast_edr::config::parse_file_text(written);
    if (!again || *again != *parsed) std::abort();
    if (corvast_edr::config::to_file_text(*again) != written) std::abort();
  } else if (parsed.error().chain.size() != 1 || parsed.error().text().empty()) {
    std::abort();
  }

  // A byte-order mark is always refused by ours; nlohmann skips it, so there is nothing to compare.
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (parsed) std::abort();
    return 0;
  }
  // nlohmann ends its input at a NUL byte where a token may start; ours sees the rest.
  if (text.find('\0') != std::string_view::npos) return 0;
  std::set<std::string> top_keys;
  bool duplicate = false;
  const json value = json::parse(
      text.begin(), text.end(),
      [&](int depth, json::parse_event_t event, json& item) {
        if (event == json::parse_event_t::key && depth == 1 &&
            !top_keys.insert(item.get<std::string>()).second) {
          const auto& key = item.get_ref<const std::string&>();
          duplicate = duplicate || key == "protected_paths" || key == "process_telemetry";
        }
        return true;
      },
      false);
  if (value.is_discarded()) {
    if (parsed && !may_differ_on_rejection(text)) std::abort();
    return 0;
  }
  const auto expected = duplicate ? std::nullopt : expected_config(value);
  if (expected.has_value() != parsed.has_value()) std::abort();
  if (expected && *expected != *parsed) std::abort();
  return 0;
}
