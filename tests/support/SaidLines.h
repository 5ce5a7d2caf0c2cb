#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kiv::test {

// The lines a recorder says, from whichever thread it says them, for a test to read.
struct TSaid {
  void operator()(const std::string& line) {
    std::lock_guard<std::mutex> lock(Mutex);
    Lines.push_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Lines;
  }
  std::mutex Mutex;
  std::vector<std::string> Lines;
};

}  // namespace kiv::test
