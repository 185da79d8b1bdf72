#pragma once
// The application context: everything the program hands to the shell, built from constants.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <varnek_shell/acl.hpp>
#include <varnek_shell/assets.hpp>
#include <varnek_shell/shell.hpp>
#include <varnek_shell/window.hpp>
#include <vector>

namespace corvast_edr_gui {

// The program icon: 32 x 32, RGBA, straight alpha, rows from the top (generated from
// icons/32x32.png at build time). The window and the tray both show it.
inline constexpr int kAppIconSize = 32;
extern const std::array<std::uint8_t, 4096> APP_ICON_RGBA;

// An address taken apart by the URL parser.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  std::string path;
  std::string text;  // the address as the parser writes it back
};

// major.minor.patch[-pre-release][+build], by the rules of Semantic Versioning 2.0.0.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
  bool operator==(const SemanticVersion&) const = default;
};

std::expected<Url, std::string> parse_url(std::string_view text);
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct Identity {
  std::string product_name;
  std::string main_binary_name;  // the executable's name, for packaging
  std::string version;
  std::string identifier;  // reverse-domain
  std::optional<std::string> schema;
};

struct TrayIconSettings {
  std::string id;
  std::string icon_path;  // read at build time; at run time the icon is APP_ICON_RGBA
  bool icon_as_template = false;
  std::optional<std::string> title;
  std::string tooltip;
  bool menu_on_left_click = true;       // the older switch
  bool show_menu_on_left_click = true;  // the newer one
};

struct AssetProtocolSettings {
  bool enabled = false;
  std::vector<std::string> scope;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool keep_page_csp_unmodified = false;  // no effect without a policy
  bool freeze_prototype = false;
  AssetProtocolSettings asset_protocol;
  std::optional<std::string> isolation;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> capabilities;  // the grants come from the capability data instead
};

struct AppSwitches {
  bool private_platform_interfaces = false;
  bool global_script_object = false;  // the page reaches the shell through its module bridge
  bool linux_toolkit_app_id = false;
};

struct BuildSettings {
  Url dev_url;
  std::string frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::string> runner;
  std::vector<std::string> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
  bool active = false;
  std::vector<std::string> icons;
};

struct WindowEntry {
  bool create = true;  // created by the shell at start-up
  varnek_shell::WindowSettings window;
  varnek_shell::WebViewSettings webview;
};

struct AppManifest {
  Identity identity;
  std::vector<WindowEntry> windows;
  SecuritySettings security;
  TrayIconSettings tray_icon;
  AppSwitches app;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppManifest manifest;
  PackageInformation package;
  std::span<const std::uint8_t> window_icon;  // both refer to APP_ICON_RGBA
  std::span<const std::uint8_t> tray_icon;
  std::optional<std::span<const std::uint8_t>> platform_icon;  // another system's; absent
  varnek_shell::GrantTable grants;
  varnek_shell::AssetTable assets;
  std::vector<std::string> plugin_global_scripts;  // none
};

// The identifiers of the shell's commands granted to the main window ("plugin:group|command").
std::span<const std::string_view> main_window_commands();

// Fills the context from constants. It fails only if one of the two constants that are
// parsed (the development address and the version) does not parse.
std::expected<AppContext, std::string> build_app_context(varnek_shell::AssetTable assets);

// How start-up ends when it gets no context: the one line it writes to standard error, and its
// exit code.
struct NoContext {
  int code = 101;
  std::string line;
};

// Runs `build` on the context thread (8 MiB of stack) and waits for it: the context, or how
// start-up ends.
std::expected<AppContext, NoContext> context_on_thread(
    const std::function<std::expected<AppContext, std::string>()>& build);

// What the shell takes from the context, in its own terms.
varnek_shell::ShellSettings shell_settings(const AppContext& context);

}  // namespace corvast_edr_gui
