// The bridge's WebKit side: the injected script, the page's messages in, and their replies out.
// What a call means is decided by the platform-neutral dispatch.
#include <string>
#include <utility>

#include "bridge.hpp"
#include "dispatch.hpp"
#include "gtk/ui.hpp"
#include "gtk/user_data.hpp"

namespace varnek_shell::gtk {

namespace {

using detail::Core;

// Owns what an answer needs; let go on the UI thread, whichever thread answered.
struct ReplyTarget {
  ReplyPtr reply;
  ObjectPtr<JSCContext> context;
  // The reply and its JS context are held together, because send needs the context to build the
  // value it returns.
  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(ReplyPtr::share(r)), context(ObjectPtr<JSCContext>::share(c)) {}
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;
  // On the UI thread the members are released normally. Elsewhere they move into a shared pair,
  // and a posted task resets both on the UI thread.
  ~ReplyTarget() {
    if (on_ui_thread()) return;
    // The members, emptied here, let go of nothing on this thread.
    auto held = std::make_shared<std::pair<ReplyPtr, ObjectPtr<JSCContext>>>(std::move(reply),
                                                                             std::move(context));
    run_on_ui([held = std::move(held)] {
      held->first.reset();
      held->second.reset();
    });
  }
  // make_reply calls this only on the UI thread, posting it there when the answer comes from
  // elsewhere.
  void send(const std::string& encoded) const {
    // From bytes, so that a text with a NUL in it arrives whole.
    const BytesPtr bytes = BytesPtr::adopt(g_bytes_new(encoded.data(), encoded.size()));
    const auto value =
        ObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

Reply make_reply(const std::shared_ptr<Core>& core, WebKitScriptMessageReply* reply,
                 JSCValue* value) {
  auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
  // Copies of the Reply share one target. When an answer comes off the UI thread, the posted task
  // may be the target's last owner, which is why its release runs on the UI thread.
  return Reply([target, core](bool ok, std::string text) {
    auto encoded = bridge::encode_reply(ok, text);
    if (on_ui_thread()) {
      target->send(encoded);
    } else {
      post(core, [target, encoded = std::move(encoded)](Core&) { target->send(encoded); });
    }
  });
}

void handle_call(const std::shared_ptr<Core>& self, Ui& ui, std::string_view message, Reply reply) {
  Core& core = *self;
  // This is null when no page is loaded; it is passed on as an empty address, which is never
  // local.
  const char* view_uri = webkit_web_view_get_uri(ui.view);
  const dispatch::Gate gate{core.grants, core.token, core.settings.window.label};
  auto done = dispatch::dispatch_call(gate, view_uri ? view_uri : "", message, ui.registry,
                                      ui.handler, std::move(reply));
  if (done.reached_handler) core.handler_calls.fetch_add(1);
  // The emission is queued here instead of being evaluated during the reply.
  if (done.emission) enqueue_emit(self, std::move(*done.emission));
}

// Every branch returns TRUE, telling WebKit the reply is answered through the Reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto& self = CoreData::peek(data);
  Reply answer = make_reply(self, reply, value);
  Ui* ui = live_ui(*self);
  if (!ui) {
    answer.reject("the window is closing");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer.reject("invalid IPC message: not a string");
    return TRUE;
  }
  // jsc_value_to_string returns a new string that CharPtr frees; a null result is treated as empty
  // text.
  const CharPtr text(jsc_value_to_string(value));
  handle_call(self, *ui, text ? text.get() : "", std::move(answer));
  return TRUE;
}

}  // namespace

// The script goes into the top frame only, at document start, so it runs before any page script.
void connect_bridge(Ui& ui, const std::shared_ptr<Core>& core) {
  const std::string script = bridge::injected_script(core->token);
  const UserScriptPtr user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(ui.content.get(), user_script.get());
  const std::string name(bridge::kHandlerName);
  // The detailed signal is connected before the handler is registered, so no message arrives
  // without a listener.
  ui.bridge_signal =
      connect_with_core(ui.content.get(), ("script-message-with-reply-received::" + name).c_str(),
                        G_CALLBACK(on_script_message), core);
  webkit_user_content_manager_register_script_message_handler_with_reply(ui.content.get(),
                                                                         name.c_str(), nullptr);
}

// std::exchange zeroes bridge_signal, so a second call disconnects nothing.
void disconnect_bridge(Ui& ui) {
  webkit_user_content_manager_unregister_script_message_handler(
      ui.content.get(), std::string(bridge::kHandlerName).c_str());
  if (ui.bridge_signal != 0)
    g_signal_handler_disconnect(ui.content.get(), std::exchange(ui.bridge_signal, 0));
}

}  // namespace varnek_shell::gtk
