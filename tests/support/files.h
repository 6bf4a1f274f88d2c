#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qavra::test {

/// A new directory, removed with all it holds at the end of the scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Both throw on failure. put_file creates the missing parents.
std::string read_file(const std::filesystem::path& path);
void put_file(const std::filesystem::path& path, std::string_view bytes);

/// What a file-system entry is, as a text that changes if it is removed or replaced: its type, device and inode.
std::string identity_of(const std::filesystem::path& path);

/// Makes in `directory` one entry of each kind that is not a regular file: a character device (as /dev/full is), a
/// pipe, a directory and a link to that device; and a regular file "file". Throws on failure; the device needs root.
std::vector<std::filesystem::path> make_entries_that_are_not_files(const std::filesystem::path& directory);

/// Makes in `directory` links of each kind, to a regular file, to nothing, to a directory and to a pipe, all of them in
/// `directory`/"target"; and returns them. what_links_lead_to() tells whether anything there has changed since.
std::vector<std::filesystem::path> make_links_of_each_kind(const std::filesystem::path& directory);
std::string what_links_lead_to(const std::filesystem::path& directory);

/// The text of log files, or of all those under a directory, as an independent reader decodes it.
std::string decode_logs(const std::filesystem::path& path);

}  // namespace qavra::test
