#include "corvast_edr/diagnostics.hpp"

#include <memory>
#include <mutex>

namespace corvast_edr::diagnostics {
namespace {

std::mutex sink_mutex;
// Shared so that a record in flight keeps its sink alive while another thread replaces it.
std::shared_ptr<const Sink> current_sink;

}  // namespace

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous;
  {
    const std::lock_guard lock(sink_mutex);
    previous = std::exchange(current_sink, std::move(next));
  }
  return previous ? *previous : Sink{};
}

void record(Record record) {
  std::shared_ptr<const Sink> sink;
  {
    const std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  if (sink) (*sink)(record);
}

}  // namespace corvast_edr::diagnostics
