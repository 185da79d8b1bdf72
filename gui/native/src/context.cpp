/*
 * Assembles the application's fixed context: an identity, one centred main window, a tray icon,
 * build and bundle settings, package information, and a grant table built from the main window's
 * command list. The dev URL goes through parse_url, which wraps GLib's URI parser, and the version
 * goes through parse_semantic_version, which checks the string with the local identifier and
 * number helpers. shell_settings then turns a built context into the shell's settings and reads
 * the first window entry, so it needs a context that build_app_context made. context_on_thread
 * runs any builder on a thread with an 8 MiB stack and reports either a thread failure or a build
 * failure as NoContext with code 101.
 */
#include "context.hpp"

#include <glib.h>

#include <algorithm>
#include <charconv>

#include "main_window_grants.inc"
#include "startup.hpp"
#include "varnek_shell/handle.hpp"

namespace corvast_edr_gui {
namespace {

constexpr std::string_view kProductName = "VARNEK EDR";
constexpr std::string_view kBinaryName = "VARNEK-EDR";
constexpr std::string_view kVersion = "1.1.0";
constexpr std::string_view kIdentifier = "com.varnek.edr";
constexpr std::string_view kDevUrl = "http://localhost:1421/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kPackageName = "corvast-edr-gui";

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones without leading zeros
// when `numeric_no_leading_zero`.
bool valid_identifiers(std::string_view list, bool numeric_no_leading_zero) {
  // Each pass checks the part before the next dot, then drops that part and its dot. An empty
  // list, or a leading, trailing or doubled dot, yields an empty part and fails. For example,
  // "rc.1" checks "rc", then "1", and returns true on the last part.
  while (true) {
    const auto dot = list.find('.');
    const auto part = list.substr(0, dot);
    if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return false;
    // The leading-zero rule covers only all-digit parts: "01" fails, while "0" and "0a" pass.
    if (numeric_no_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    list.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // "0" passes but "07" is refused before from_chars runs. from_chars then fails with
  // result_out_of_range above 18446744073709551615, so one more than that yields none.
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  // g_uri_parse takes a NUL-terminated string, which a string_view need not end in.
  const std::string owned(text);
  varnek_shell::Handle<GError, g_error_free> error;
  const varnek_shell::Handle<GUri, g_uri_unref> uri(
      g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, error.out()));
  if (!uri) {
    return std::unexpected("invalid URL \"" + owned + "\": " + (error ? error->message : ""));
  }
  Url url;
  url.scheme = g_uri_get_scheme(uri.get());
  // Host and port are optional; GLib reports a missing port as -1. kDevUrl gives host "localhost",
  // port 1421 and path "/".
  if (const char* host = g_uri_get_host(uri.get())) url.host = host;
  if (const int port = g_uri_get_port(uri.get()); port >= 0) url.port = port;
  url.path = g_uri_get_path(uri.get());
  // The text is GLib's own rendering of the parsed URI, so it can differ from the input.
  const varnek_shell::Handle<char, g_free> written(g_uri_to_string(uri.get()));
  url.text = written.get();
  return url;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected("invalid semantic version \"" + std::string(text) + "\"");
  };
  std::string_view rest = text;
  SemanticVersion version;
  // Build metadata is cut at the first '+' before the pre-release is looked for, so a hyphen
  // inside it stays there. "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1" and core
  // "1.2.3".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    if (!valid_identifiers(build, false)) return fail();
    version.build = build;
    rest = rest.substr(0, plus);
  }
  if (const auto minus = rest.find('-'); minus != std::string_view::npos) {
    const auto pre = rest.substr(minus + 1);
    if (!valid_identifiers(pre, true)) return fail();
    version.pre_release = pre;
    rest = rest.substr(0, minus);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    const auto number = parse_number(rest.substr(0, dot));
    if (!number) return fail();
    *parts[i] = *number;
    // After the patch number nothing is left to read.
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

// This is the same list that the grant table below is built from.
std::span<const std::string_view> main_window_commands() { return kMainWindowCommands; }

std::expected<AppContext, std::string> build_app_context(varnek_shell::AssetTable assets) {
  AppManifest manifest;

  manifest.identity = {.product_name = std::string(kProductName),
                       .main_binary_name = std::string(kBinaryName),
                       .version = std::string(kVersion),
                       .identifier = std::string(kIdentifier),
                       .schema = std::nullopt};

  WindowEntry main_window;
  main_window.window.label = std::string(kMainWindowLabel);
  main_window.window.start_page = "index.html";
  main_window.window.title = std::string(kProductName);
  main_window.window.inner_size = {1100.0, 760.0};
  main_window.window.min_inner_size = varnek_shell::LogicalSize{860.0, 560.0};
  main_window.window.max_inner_size = std::nullopt;
  main_window.window.x = std::nullopt;
  main_window.window.y = std::nullopt;
  main_window.window.centered = true;
  manifest.windows.push_back(std::move(main_window));

  manifest.security = SecuritySettings{};  // every switch off, no policy, no capabilities

  manifest.tray_icon = {.id = "main-tray",
                        .icon_path = "icons/32x32.png",
                        .icon_as_template = false,
                        .title = std::nullopt,
                        .tooltip = std::string(kProductName),
                        .menu_on_left_click = true,
                        .show_menu_on_left_click = true};

  manifest.app = AppSwitches{};

  // The constants are still parsed here. A value that fails makes build_app_context return the
  // parser's message instead of a context.
  auto dev_url = parse_url(kDevUrl);
  if (!dev_url) return std::unexpected(dev_url.error());
  manifest.build.dev_url = std::move(*dev_url);
  manifest.build.frontend_dist = std::string(kFrontendDist);

  manifest.bundle = {.active = true,
                     .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                               "icons/icon.icns", "icons/icon.ico", "icons/icon.png"}};

  manifest.plugins = {};

  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected(version.error());
  // kPackageName appears only as package_name; the package's name is the product name.
  PackageInformation package{.name = std::string(kProductName),
                             .version = std::move(*version),
                             .authors = "",
                             .description = "",
                             .package_name = std::string(kPackageName)};

  // Every command in the main window's list gets one grant record: local origin, the main window's
  // label as its only window pattern, and no webview pattern or scope. A name listed twice would
  // add a second record under the same key.
  varnek_shell::GrantTable grants;
  for (const auto command : kMainWindowCommands) {
    grants.allowed[std::string(command)].push_back(
        varnek_shell::GrantRecord{.origin_kind = varnek_shell::OriginKind::Local,
                                  .remote_url_pattern = {},
                                  .window_patterns = {std::string(kMainWindowLabel)},
                                  .webview_patterns = {},
                                  .scope_key = std::nullopt});
  }
  grants.check_app_commands = false;

  return AppContext{.manifest = std::move(manifest),
                    .package = std::move(package),
                    .window_icon = APP_ICON_RGBA,
                    .tray_icon = APP_ICON_RGBA,
                    .platform_icon = std::nullopt,
                    .grants = std::move(grants),
                    .assets = std::move(assets),
                    .plugin_global_scripts = {}};
}

varnek_shell::ShellSettings shell_settings(const AppContext& context) {
  const auto& manifest = context.manifest;
  // build_app_context pushes exactly one window, so front() is that window.
  const auto& window = manifest.windows.front();
  const auto& tray = manifest.tray_icon;
  // Makes a square icon kAppIconSize on each side from the given RGBA bytes.
  const auto icon = [](std::span<const std::uint8_t> rgba) {
    return varnek_shell::IconRgba{kAppIconSize, kAppIconSize, {rgba.begin(), rgba.end()}};
  };
  varnek_shell::ShellSettings settings;
  settings.program_name = manifest.identity.main_binary_name;
  settings.product_name = context.package.name;
  settings.version = manifest.identity.version;
  settings.identifier = manifest.identity.identifier;
  settings.window = window.window;
  settings.webview = window.webview;
  // A tray host lists the item by its title: without one of its own it is the product.
  settings.tray = varnek_shell::TraySettings{.id = tray.id,
                                             .title = tray.title.value_or(context.package.name),
                                             .tooltip = tray.tooltip,
                                             .icon_width = kAppIconSize,
                                             .icon_height = kAppIconSize,
                                             .icon_rgba = icon(context.tray_icon).rgba};
  settings.window_icon = icon(context.window_icon);
  return settings;
}

std::expected<AppContext, NoContext> context_on_thread(
    const std::function<std::expected<AppContext, std::string>()>& build) {
  // The context is a large value; its thread gets room for it.
  constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
  // This stays empty when the builder never ran on the thread. An empty value and a failed build
  // both end in the same fixed message below.
  std::optional<std::expected<AppContext, std::string>> built;
  const auto thread = startup::run_on_thread("gen-app-context", context_stack_bytes,
                                             [&built, &build] { built = build(); });
  if (!thread)
    return std::unexpected(
        NoContext{101, "unable to create thread with 8MiB stack: " + thread.error()});
  // One fixed line: the build's own reason is not the user's business.
  if (!built || !*built)
    return std::unexpected(
        NoContext{101, "the generated application context panicked during its creation"});
  // The first dereference opens the optional, the second the expected, which the check above found
  // to hold a context.
  return std::move(**built);
}

}  // namespace corvast_edr_gui
