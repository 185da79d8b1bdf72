/*
 * Checks the application context that the program builds at start-up: the manifest's identity,
 * window, tray, security, build and bundle settings, the package data, the decoded icon pixels,
 * and the grant table that decides which command a page may call from which window and origin.
 * Most tests read one context that is built lazily and shared. A few tests build their own
 * context, to show that the asset table is passed through and that a failed build on another
 * thread ends start-up with a fixed code and line. It also checks that shell_settings copies the
 * manifest into what the shell needs. The semantic version and URL parsers are tested with cases
 * from both sides of their grammars.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <varnek_shell/acl.hpp>

#include "icon_decode.hpp"

namespace corvast_edr_gui {
namespace {

// A function-local static, so the build runs once per test process and every caller gets the same
// object. A failed build records a test failure and falls back to a default-constructed context,
// so later expectations fail on their own values instead of touching an empty result.
const AppContext& context() {
  static const AppContext built = [] {
    auto result = build_app_context(varnek_shell::AssetTable{});
    if (!result) ADD_FAILURE() << result.error();
    return std::move(result).value_or(AppContext{});
  }();
  return built;
}

// The granted commands, written out by group independently of the capability file.
std::set<std::string> expected_grants() {
  // Each pair is a plugin group and its commands, separated by blanks. The groups hold
  // 8+4+5+22+8+1+12+4+36 = 100 commands, the count the grant test checks.
  const std::pair<std::string_view, std::string_view> groups[] = {
      {"app",
       "bundle_type identifier name register_listener remove_listener "
       "supports_multiple_windows version shell_version"},
      {"event", "emit emit_to listen unlisten"},
      {"image", "from_bytes from_path new rgba size"},
      {"menu",
       "append create_default get insert is_checked is_enabled items new popup prepend "
       "remove remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp "
       "set_as_window_menu set_as_windows_menu_for_nsapp set_checked set_enabled "
       "set_icon set_text text"},
      {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
      {"resources", "close"},
      {"tray",
       "get_by_id new remove_by_id set_icon set_icon_as_template "
       "set_icon_with_as_template set_menu set_show_menu_on_left_click "
       "set_temp_dir_path set_title set_tooltip set_visible"},
      {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
      {"window",
       "activity_name available_monitors close current_monitor cursor_position "
       "get_all_windows hide inner_position inner_size internal_toggle_maximize "
       "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
       "is_maximizable is_maximized is_minimizable is_minimized is_resizable "
       "is_visible maximize minimize monitor_from_point outer_position outer_size "
       "primary_monitor scale_factor scene_identifier set_size set_title show theme "
       "title unmaximize"},
  };
  std::set<std::string> all;
  // Each word becomes "plugin:group|command", for example "plugin:resources|close". The stream
  // skips repeated blanks, and the set folds duplicates into one entry.
  for (const auto& [group, commands] : groups) {
    std::istringstream words{std::string(commands)};
    for (std::string command; words >> command;)
      all.insert("plugin:" + std::string(group) + "|" + command);
  }
  return all;
}

// context_on_thread runs the builder away from the calling thread. A builder error is not passed
// on as text: the result carries code 101 and one fixed line, so "the version does not parse"
// never reaches it. The second call shows that a successful build comes back as the context
// itself.
TEST(ContextOnThread, AFailedBuildEndsStartUpWithOneFixedLine) {
  bool on_another_thread = false;
  const auto caller = std::this_thread::get_id();
  const auto failed = context_on_thread([&]() -> std::expected<AppContext, std::string> {
    // Recorded inside the builder, so the assertion below proves where the build ran.
    on_another_thread = std::this_thread::get_id() != caller;
    return std::unexpected(std::string("the version does not parse"));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(on_another_thread);
  EXPECT_EQ(failed.error().code, 101);
  EXPECT_EQ(failed.error().line, "the generated application context panicked during its creation");
  const auto built = context_on_thread([] { return build_app_context({}); });
  ASSERT_TRUE(built);
  EXPECT_EQ(built->manifest.identity.product_name, "VARNEK EDR");
}

TEST(AppContext, Identity) {
  const auto& id = context().manifest.identity;
  EXPECT_EQ(id.product_name, "VARNEK EDR");
  EXPECT_EQ(id.main_binary_name, "VARNEK-EDR");
  EXPECT_EQ(id.version, "1.1.0");
  EXPECT_EQ(id.identifier, "com.varnek.edr");
  EXPECT_FALSE(id.schema);
}

// Exactly one window entry, created at start, with a minimum size but no maximum and no fixed x or
// y, leaving placement to centring.
TEST(AppContext, OneCentredMainWindowWithTheEmbeddedStartPage) {
  ASSERT_EQ(context().manifest.windows.size(), 1u);
  const auto& entry = context().manifest.windows[0];
  const auto& w = entry.window;
  EXPECT_TRUE(entry.create);
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.title, "VARNEK EDR");
  EXPECT_EQ(w.inner_size.width, 1100.0);
  EXPECT_EQ(w.inner_size.height, 760.0);
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(w.min_inner_size->width, 860.0);
  EXPECT_EQ(w.min_inner_size->height, 560.0);
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_FALSE(w.x);
  EXPECT_FALSE(w.y);
  EXPECT_TRUE(w.centered);
  // The rest at the shell's defaults, which are the ones the look depends on.
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow && w.visible && w.focus && w.focusable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.visible_on_all_workspaces || w.content_protected ||
               w.skip_taskbar);
  EXPECT_FALSE(w.theme);
  // The web view's settings; javascript and drag-and-drop are the only ones checked as on.
  const auto& v = entry.webview;
  EXPECT_TRUE(v.javascript);
  EXPECT_FALSE(v.user_agent);
  EXPECT_FALSE(v.incognito);  // the page's language choice survives a restart
  EXPECT_FALSE(v.zoom_hotkeys || v.browser_extensions);
  EXPECT_TRUE(v.drag_drop);
}

// The manifest gives the tray no title; the shell settings below still carry one.
TEST(AppContext, TrayIconShowsOnlyItsTooltip) {
  const auto& tray = context().manifest.tray_icon;
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.icon_path, "icons/32x32.png");
  EXPECT_FALSE(tray.icon_as_template);
  EXPECT_FALSE(tray.title);
  EXPECT_EQ(tray.tooltip, "VARNEK EDR");
  EXPECT_TRUE(tray.menu_on_left_click);
  EXPECT_TRUE(tray.show_menu_on_left_click);
}

// The manifest's capability list is empty even though context().grants holds 100 grants, so the
// grant table does not depend on that list.
TEST(AppContext, EverySecuritySettingIsOff) {
  const auto& s = context().manifest.security;
  EXPECT_FALSE(s.csp);
  EXPECT_FALSE(s.dev_csp);
  EXPECT_FALSE(s.keep_page_csp_unmodified);
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol.enabled);
  EXPECT_TRUE(s.asset_protocol.scope.empty());
  EXPECT_FALSE(s.isolation);
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(s.capabilities.empty());
  const auto& app = context().manifest.app;
  EXPECT_FALSE(app.private_platform_interfaces || app.global_script_object ||
               app.linux_toolkit_app_id);
}

// The development address is kept both as its text and split into parts, and the port 1421 is the
// only non-default part. The bundle icon list is compared in order, so reordering it fails the
// test.
TEST(AppContext, BuildPackagingAndPluginSettings) {
  const auto& build = context().manifest.build;
  EXPECT_EQ(build.dev_url.scheme, "http");
  EXPECT_EQ(build.dev_url.host, "localhost");
  EXPECT_EQ(build.dev_url.port, 1421);
  EXPECT_EQ(build.dev_url.path, "/");
  EXPECT_EQ(build.dev_url.text, "http://localhost:1421/");
  EXPECT_EQ(build.frontend_dist, "../dist");
  EXPECT_FALSE(build.before_dev_command || build.before_build_command ||
               build.before_bundle_command || build.runner);
  EXPECT_TRUE(build.features.empty());
  EXPECT_FALSE(build.remove_unused_commands);
  EXPECT_TRUE(build.additional_watch_folders.empty());

  const auto& bundle = context().manifest.bundle;
  EXPECT_TRUE(bundle.active);
  EXPECT_EQ(bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns",
                                                    "icons/icon.ico", "icons/icon.png"}));
  EXPECT_TRUE(context().manifest.plugins.empty());
}

// The package version is the parsed form of "1.1.0", with empty pre-release and build parts. The
// package name differs from the product name.
TEST(AppContext, PackageInformation) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, "VARNEK EDR");
  EXPECT_EQ(p.version, (SemanticVersion{1, 1, 0, "", ""}));
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
  EXPECT_EQ(p.package_name, "corvast-edr-gui");
}

// Comparing data() pointers proves that both icons point into the same APP_ICON_RGBA buffer rather
// than holding separate copies. 4096 bytes is 32 × 32 pixels × 4 bytes of RGBA. Decoding the
// embedded 32-pixel PNG again must give the same bytes, which ties the stored table to the image.
TEST(AppContext, WindowAndTraySharePixelsDecodedFromThe32PixelIcon) {
  EXPECT_EQ(context().window_icon.data(), APP_ICON_RGBA.data());
  EXPECT_EQ(context().tray_icon.data(), APP_ICON_RGBA.data());
  EXPECT_EQ(context().window_icon.size(), 4096u);
  EXPECT_FALSE(context().platform_icon);
  EXPECT_TRUE(context().plugin_global_scripts.empty());
  const auto decoded = varnek_tools::decode_png_rgba(VARNEK_ICON_32, 32, 32);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(
      std::equal(decoded->begin(), decoded->end(), APP_ICON_RGBA.begin(), APP_ICON_RGBA.end()));
}

// Only one field is set, and it must come back unchanged in the built context.
TEST(AppContext, TheAssetTableIsHandedThrough) {
  varnek_shell::AssetTable assets;
  assets.global_script_hashes.push_back("'sha256-x'");
  const auto built = build_app_context(assets);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->assets.global_script_hashes, assets.global_script_hashes);
}

// Every granted command has exactly one record: local origin, window pattern "main", no web view
// pattern and no scope. The table denies nothing, has no scopes and does not check the
// application's own commands.
TEST(GrantTable, OneLocalMainWindowGrantForEachOfTheHundredCommands) {
  const auto& grants = context().grants;
  std::set<std::string> granted;
  for (const auto& [command, records] : grants.allowed) {
    granted.insert(command);
    ASSERT_EQ(records.size(), 1u) << command;
    const auto& r = records[0];
    EXPECT_EQ(r.origin_kind, varnek_shell::OriginKind::Local) << command;
    EXPECT_EQ(r.window_patterns, std::vector<std::string>{"main"}) << command;
    EXPECT_TRUE(r.webview_patterns.empty()) << command;
    EXPECT_FALSE(r.scope_key) << command;
  }
  EXPECT_EQ(granted.size(), 100u);
  EXPECT_EQ(granted, expected_grants());
  EXPECT_EQ(main_window_commands().size(), 100u);
  EXPECT_TRUE(grants.denied.empty());
  EXPECT_TRUE(grants.command_scopes.empty());
  EXPECT_TRUE(grants.global_scopes.empty());
  EXPECT_FALSE(grants.check_app_commands);
}

// The three call sites differ only in window and web view labels, the local flag and the address.
// A plugin command passes only from the local page of the window labelled "main". Commands missing
// from the table, and calls from a remote page, get the same refusal text.
TEST(GrantTable, AdmitsTheMainWindowsLocalPageOnly) {
  const auto& grants = context().grants;
  const varnek_shell::CallSite local_main{"main", "main", true, "varnek://localhost/index.html"};
  const varnek_shell::CallSite remote_main{"main", "main", false, "http://example.test/"};
  const varnek_shell::CallSite local_other{"main2", "main2", true, "varnek://localhost/index.html"};
  const auto refusal = [](std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
  };

  for (const auto command : main_window_commands()) {
    EXPECT_TRUE(varnek_shell::check_command(grants, command, local_main)) << command;
    const auto remote = varnek_shell::check_command(grants, command, remote_main);
    ASSERT_FALSE(remote) << command;
    EXPECT_EQ(remote.error(), refusal(command));
    EXPECT_FALSE(varnek_shell::check_command(grants, command, local_other)) << command;
  }
  for (const std::string_view command : {"plugin:window|set_focus", "plugin:app|app_hide"}) {
    const auto refused = varnek_shell::check_command(grants, command, local_main);
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), refusal(command));
  }
  // The program's own commands pass from the local page of any window, including "main2", and are
  // refused only for the remote origin.
  for (const std::string_view own :
       {"get_status", "start_monitoring", "stop_monitoring", "get_recent_events",
        "add_protected_path", "remove_protected_path"}) {
    EXPECT_TRUE(varnek_shell::check_command(grants, own, local_main)) << own;
    EXPECT_TRUE(varnek_shell::check_command(grants, own, local_other)) << own;
    const auto remote = varnek_shell::check_command(grants, own, remote_main);
    ASSERT_FALSE(remote) << own;
    EXPECT_EQ(remote.error(), refusal(own));
  }
}

// shell_settings carries the manifest into the shell. The tray title, absent from the manifest,
// comes out equal to the product name. Both icons are 32 by 32 and carry the same RGBA bytes as
// APP_ICON_RGBA.
TEST(ShellSettings, CarryTheManifestToTheShell) {
  const auto settings = shell_settings(context());
  EXPECT_EQ(settings.program_name, "VARNEK-EDR");
  EXPECT_EQ(settings.product_name, "VARNEK EDR");
  EXPECT_EQ(settings.version, "1.1.0");
  EXPECT_EQ(settings.identifier, "com.varnek.edr");
  EXPECT_EQ(settings.window.label, "main");
  EXPECT_EQ(settings.window.title, "VARNEK EDR");
  EXPECT_TRUE(settings.window.centered);
  ASSERT_TRUE(settings.tray);
  EXPECT_EQ(settings.tray->id, "main-tray");
  EXPECT_EQ(settings.tray->tooltip, "VARNEK EDR");
  EXPECT_EQ(settings.tray->title, "VARNEK EDR");
  EXPECT_EQ(settings.tray->icon_width, 32);
  EXPECT_EQ(settings.tray->icon_height, 32);
  EXPECT_TRUE(std::ranges::equal(settings.tray->icon_rgba, APP_ICON_RGBA));
  EXPECT_EQ(settings.window_icon.width, 32);
  EXPECT_TRUE(std::ranges::equal(settings.window_icon.rgba, APP_ICON_RGBA));
}

// The cases trace the grammar. Numeric parts and numeric pre-release identifiers may not lead with
// zero ("01.1.0", "1.1.0-01"). Identifiers may not be empty ("a..b") or hold anything but letters,
// digits and hyphens ("a_b"). A trailing "-" or "+" needs a part after it. A part may be as large
// as 2^64 − 1; one more overflows and is refused.
TEST(ParseSemanticVersion, FollowsTheGrammar) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> version;
  };
  const Case cases[] = {
      {"1.1.0", SemanticVersion{1, 1, 0, "", ""}},
      {"0.0.0", SemanticVersion{0, 0, 0, "", ""}},
      {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", SemanticVersion{1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", SemanticVersion{1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y.z--", SemanticVersion{1, 0, 0, "x-y.z--", ""}},
      {"1.0.0+20130313144700", SemanticVersion{1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", SemanticVersion{1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+001", SemanticVersion{1, 0, 0, "", "001"}},  // build metadata may lead with zeros
      {"18446744073709551615.0.0", SemanticVersion{18446744073709551615u, 0, 0, "", ""}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1.1", std::nullopt},
      {"1.1.0.0", std::nullopt},
      {"01.1.0", std::nullopt},
      {"1.1.00", std::nullopt},
      {"v1.1.0", std::nullopt},
      {"1.1.0-", std::nullopt},
      {"1.1.0+", std::nullopt},
      {"1.1.0-01", std::nullopt},
      {"1.1.0-a..b", std::nullopt},
      {"1.1.0-a_b", std::nullopt},
      {" 1.1.0", std::nullopt},
      {"1.-1.0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_semantic_version(c.text);
    if (c.version) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.version) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // Every refusal quotes the whole input in one fixed message, including the empty string.
      EXPECT_EQ(parsed.error(), "invalid semantic version \"" + std::string(c.text) + "\"");
    }
  }
}

// The port is absent when the address writes none. The refused inputs have no text, no scheme, an
// unclosed IPv6 bracket, or a port above 65535. Each refusal message begins with "invalid URL".
TEST(ParseUrl, TakesAddressesApartAndRefusesOthers) {
  const auto url = parse_url("https://example.test:8443/a/b?q=1");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.test");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_FALSE(parse_url("http://localhost/")->port);
  for (const std::string_view bad :
       {"", "no-scheme/path", "http://[::1/", "http://localhost:99999/"}) {
    const auto refused = parse_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("invalid URL")) << refused.error();
  }
}

}  // namespace
}  // namespace corvast_edr_gui
