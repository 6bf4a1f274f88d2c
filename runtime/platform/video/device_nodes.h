#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qavra::platform {

/// The paths in `directory` whose names begin with `prefix`, in the order of the numbers that follow it.
inline std::vector<std::string> list_device_nodes(const char* directory, std::string_view prefix) {
  std::vector<std::string> paths;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(directory, error), end; entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with(prefix)) paths.push_back(entry->path());
  }
  std::ranges::sort(paths, {}, [](const std::string& path) { return std::pair(path.size(), std::string_view(path)); });
  return paths;
}

}  // namespace qavra::platform
