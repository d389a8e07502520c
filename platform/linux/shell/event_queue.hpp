#pragma once
// The events waiting for the page, in emission order, as the JSON text the page's
// deliver() takes: [[name, payload], ...] with each payload as a JSON string.
//
// The page draws only the newest figure of each file, so a "transfer-progress" replaces
// the one still queued for the same transfer and file, in that one's place. It never
// moves past another kind of event: once anything else is queued, later progress queues
// behind it. Every other event is kept as it came. Not thread-safe: the bridge locks.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarno::shell {

class EventQueue {
 public:
  void push(std::string_view event, std::string_view payload_json);
  // The batch text, or "" when nothing is queued; the queue is empty afterwards.
  std::string take();
  bool empty() const { return elements_.empty(); }
  size_t size() const { return elements_.size(); }

 private:
  std::vector<std::string> elements_;  // "[name,payload]", in order
  size_t bytes_ = 0;
  // Transfer id and file name -> index of its progress in elements_, for the progress
  // queued since the last event of another kind.
  std::unordered_map<std::string, size_t> progress_;
};

}  // namespace tarno::shell
