// The log records a logger writes, collected for the API's tests: each
// record is one JSON line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"

namespace api {

class LogRecords final : public logging::Writer {
 public:
  errs::Result<size_t> Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(data);
    }
    cv_.notify_all();
    return data.size();
  }
  // Every record so far.
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu_);
    return RecordsLocked("");
  }
  // The records with that message so far.
  std::vector<nlohmann::json> With(std::string_view message) {
    std::lock_guard lock(mu_);
    return RecordsLocked(message);
  }
  // Waits for the first record with that message; none once the wait
  // passed.
  std::optional<nlohmann::json> WaitFor(std::string_view message,
                                        std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    std::vector<nlohmann::json> found;
    cv_.wait_for(lock, wait, [&] {
      found = RecordsLocked(message);
      return !found.empty();
    });
    if (found.empty()) return std::nullopt;
    return found.front();
  }

 private:
  // The records with that message, or all of them for an empty one.
  std::vector<nlohmann::json> RecordsLocked(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto record = nlohmann::json::parse(line);
      if (message.empty() || record.value("msg", "") == message) out.push_back(std::move(record));
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace api
