#include "event_queue.hpp"

#include <optional>

#include "json/read.hpp"
#include "json/write.hpp"

namespace tarno::shell {

namespace {

// The transfer id and file name of a progress payload, as one key; none when the payload
// does not read as an object with both (such an event is queued like any other).
std::optional<std::string> progress_key(std::string_view payload) {
  json::Cursor c(payload);
  json::Cursor::Form form;
  if (!c.begin_record("transfer progress", form) || form != json::Cursor::Form::object) return std::nullopt;
  std::optional<std::string> id, file;
  for (bool first = true;; first = false) {
    const int r = c.next_key(first);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    const std::string_view key = c.key();
    if (key == "transfer_id" || key == "file_name") {
      std::string value;
      if (!c.read_string(value)) return std::nullopt;
      (key == "transfer_id" ? id : file) = std::move(value);
    } else if (!c.skip_value()) {
      return std::nullopt;
    }
  }
  if (!id || !file || !c.finish()) return std::nullopt;
  // The id never holds a NUL (it comes from our own writer), so the pair stays apart.
  return *id + '\0' + *file;
}

}  // namespace

void EventQueue::push(std::string_view event, std::string_view payload_json) {
  std::string element = "[";
  json::write_string(element, event);
  element += ',';
  json::write_string(element, payload_json);
  element += ']';

  if (event == "transfer-progress") {
    if (auto key = progress_key(payload_json)) {
      const auto [it, added] = progress_.try_emplace(std::move(*key), elements_.size());
      if (!added) {
        std::string& queued = elements_[it->second];
        bytes_ = bytes_ - queued.size() + element.size();
        queued = std::move(element);
        return;
      }
    }
  } else {
    progress_.clear();
  }
  bytes_ += element.size();
  elements_.push_back(std::move(element));
}

std::string EventQueue::take() {
  std::string batch;
  if (elements_.empty()) return batch;
  batch.reserve(bytes_ + elements_.size() + 1);
  for (const auto& e : elements_) {
    batch += batch.empty() ? '[' : ',';
    batch += e;
  }
  batch += ']';
  elements_.clear();
  progress_.clear();
  bytes_ = 0;
  return batch;
}

}  // namespace tarno::shell
