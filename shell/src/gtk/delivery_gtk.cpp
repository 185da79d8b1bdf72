// Events on their way to the page: a queue filled from any thread and handed over on the UI
// thread in batches, one script evaluation each, one batch in the page at a time.
#include <mutex>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"
#include "varnek_shell/shell.hpp"

namespace varnek_shell::gtk {

namespace {

using detail::Core;

void drain_emits(const std::shared_ptr<Core>& self);

// The batch in the page, until its evaluation answers.
struct Pending {
  std::shared_ptr<Core> core;
  std::shared_ptr<bool> delivering;
};

void on_batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  const auto pending = UserData<Pending>::take(data);
  ErrorPtr error;  // a failed batch is not retried, as a failed emit never was
  const auto value = ObjectPtr<JSCValue>::adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  *pending->delivering = false;
  const Ui* now = pending->core->ui;
  if (now && now->delivering == pending->delivering) drain_emits(pending->core);
}

void drain_emits(const std::shared_ptr<Core>& self) {
  Core& core = *self;
  Ui* ui = core.ui;
  std::vector<events::Emission> batch;
  {
    std::lock_guard lock(core.mutex);
    // The batch in the page drains again when it is done; until then the queue grows.
    if (ui && !ui->window_gone && *ui->delivering) return;
    core.drain_posted = false;
    batch.swap(core.emits);
  }
  if (!ui || ui->window_gone) return;
  const std::string script = events::batch_script(ui->registry, batch);
  if (script.empty()) return;
  *ui->delivering = true;
  webkit_web_view_evaluate_javascript(ui->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, ui->cancellable.get(), on_batch_done,
                                      UserData<Pending>::give(Pending{self, ui->delivering}));
}

}  // namespace

// The UI thread hands over everything queued by the time it gets there in one evaluation.
void enqueue_emit(const std::shared_ptr<Core>& core, events::Emission emission) {
  {
    std::lock_guard lock(core->mutex);
    // After the window has closed no loop drains the queue: nothing may pile up there.
    if (core->ended && !core->running) return;
    core->emits.push_back(std::move(emission));
    if (std::exchange(core->drain_posted, true)) return;
  }
  post(core, [core](Core&) { drain_emits(core); });
}

}  // namespace varnek_shell::gtk

namespace varnek_shell {

AppHandle Shell::app() const {
  std::weak_ptr<detail::Core> weak = core_;
  return AppHandle{[weak](std::string event, std::string payload) {
    auto core = weak.lock();
    if (!core) return;
    // A payload that is not JSON would be spliced into the page as code, and one nested too
    // deeply would fail the page's parse of every event around it: neither leaves here.
    if (!bridge::is_json_value(payload)) return;
    gtk::enqueue_emit(core, events::Emission{std::move(event), std::nullopt, std::move(payload)});
  }};
}

}  // namespace varnek_shell
