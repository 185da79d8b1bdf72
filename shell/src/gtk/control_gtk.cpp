// `Control`: a test's hold on a running shell, from a thread other than the UI thread.
#include <algorithm>
#include <future>
#include <mutex>

#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"
#include "varnek_shell/control.hpp"

namespace varnek_shell {

namespace {

using detail::Core;
using Result = std::expected<std::string, std::string>;
using Promised = gtk::UserData<std::shared_ptr<std::promise<Result>>>;

// Takes back the promise that eval handed to WebKit. Each path sets it exactly once: a failure
// gives the error text, an undefined result gives "null", and anything else gives its JSON text,
// or "null" if it has none.
void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  const auto promise = Promised::take(data);
  gtk::ErrorPtr error;
  const auto value =
      gtk::ObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
          WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value) {
    (*promise)->set_value(std::unexpected(std::string(gtk::error_text(error))));
    return;
  }
  if (jsc_value_is_undefined(value.get())) {
    (*promise)->set_value(std::string("null"));
    return;
  }
  const gtk::CharPtr json(jsc_value_to_json(value.get(), 0));
  (*promise)->set_value(json ? std::string(json.get()) : std::string("null"));
}

}  // namespace

Control::Control(const Shell& shell) : core_(shell.core_) {}

// Done means the load generations line up. Example: the start page leaves requested_load at 1.
// load() then raises pending_loads to 1, issue_load brings it back to 0 and raises requested_load
// to 2, and finished_load must reach 2. The old value of 1 no longer counts.
bool Control::wait_loaded(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(core_->mutex);
    const bool done = core_->changed.wait_until(lock, deadline, [&] {
      return core_->ended ||
             (core_->pending_loads == 0 && !core_->loading && core_->requested_load > 0 &&
              core_->finished_load == core_->requested_load);
    });
    // An ended run counts as not loaded, even if the predicate woke because of it.
    if (!done || core_->ended) return false;
  }
  // WebKit may report a reload from its cache as finished before the page's module scripts
  // have run; the document's own load event comes after them.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The wait may have used the whole timeout. The 1 ms floor still gives eval a positive timeout.
  const auto complete = eval(
      "if (document.readyState !== 'complete')"
      "  await new Promise(done => window.addEventListener('load', done, {once: true}));"
      "return true;",
      std::max(left, std::chrono::milliseconds(1)));
  return complete && *complete == "true";
}

// Waiting on the UI thread would block the loop that must run the posted job, so that case is
// refused at once.
Result Control::eval(std::string_view function_body, std::chrono::milliseconds timeout) const {
  if (gtk::on_ui_thread())
    return std::unexpected(std::string("eval waits for the UI thread and cannot run on it"));
  {
    std::lock_guard lock(core_->mutex);
    if (core_->ended && !core_->running)
      return std::unexpected(std::string("the shell is not running"));
  }
  // The promise is shared so the WebKit callback can still set it after a timed-out caller has
  // returned.
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  gtk::post(core_, [promise, body = std::string(function_body)](Core& core) {
    const gtk::Ui* ui = gtk::live_ui(core);
    if (!ui) {
      promise->set_value(std::unexpected(std::string("the shell is not running")));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        ui->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, on_eval_done, Promised::give(promise));
  });
  // On timeout the script keeps running, and its answer later goes to a promise nobody reads.
  if (future.wait_for(timeout) != std::future_status::ready)
    return std::unexpected(std::string("the script did not finish in time"));
  return future.get();
}

void Control::load(std::string uri) const {
  {
    std::lock_guard lock(core_->mutex);
    // Counted before posting, so a wait_loaded right after this call cannot take the previous
    // load's finished state as done.
    ++core_->pending_loads;
  }
  gtk::post(core_, [uri = std::move(uri)](Core& core) { gtk::issue_load(core, uri, false); });
}

void Control::reload() const {
  {
    std::lock_guard lock(core_->mutex);
    ++core_->pending_loads;
  }
  gtk::post(core_, [](Core& core) { gtk::issue_load(core, {}, true); });
}

std::string Control::uri() const {
  std::lock_guard lock(core_->mutex);
  return core_->uri;
}

void Control::close() const {
  // Runs on the UI thread, and does nothing once the window is gone.
  gtk::post(core_, [](Core& core) {
    if (const gtk::Ui* ui = gtk::live_ui(core)) gtk_window_close(GTK_WINDOW(ui->window));
  });
}

// The counters are atomics, read without taking the mutex.
std::uint64_t Control::handler_calls() const { return core_->handler_calls.load(); }

std::uint64_t Control::refused_navigations() const { return core_->refused_navigations.load(); }

}  // namespace varnek_shell
