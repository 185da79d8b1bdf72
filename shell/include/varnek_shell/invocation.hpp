#pragma once
// One call of a page into the shell, as the application's command handler sees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace varnek_shell {

// Answers a call exactly once: with a value (JSON text) or with an error text. Move-only; a
// reply dropped without an answer rejects the call, so a page never waits forever.
class Reply {
 public:
  // ok: true with JSON text of the value, false with the error text.
  using Sink = std::function<void(bool ok, std::string text)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { drop(); }

  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string error_text) { answer(false, std::move(error_text)); }
  [[nodiscard]] bool answered() const { return !sink_; }

 private:
  void answer(bool ok, std::string text) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink_.reset();
    if (*sink) (*sink)(ok, std::move(text));
  }
  void drop() {
    if (sink_) answer(false, "the call was dropped without an answer");
  }
  std::shared_ptr<Sink> sink_;
};

// The call's body: the argument object as JSON, or raw bytes when the page sent binary data.
using Body = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
  std::string name;
  Body body;
  Reply reply;
};

// The application's one handler: answers through `call.reply` and returns true, or returns
// false (leaving the reply unanswered) when it does not know the name.
using CommandHandler = std::function<bool(Invocation& call)>;

}  // namespace varnek_shell
