/*
 * Gives tests scratch directories, whole-file reads and writes, and trees of unusual entries such
 * as pipes, devices and links. The functions that make the trees build on put_file, which also
 * creates the directories they need. what_links_lead_to takes a snapshot as text, so a test calls
 * it before and after and compares.
 */
#include "support/files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/process.h"

namespace qavra::test {

namespace fs = std::filesystem;

TempDir::TempDir() : path_(fs::temp_directory_path() / "qavra-test-XXXXXX") {
  // mkdtemp fills in the Xs in place, so path_ holds the real name from here on.
  if (!mkdtemp(path_.data())) throw std::runtime_error("cannot create " + path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error code keeps remove_all from throwing out of a destructor. Links are removed, not
  // followed.
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  // Flushing here brings out a write error that the stream's destructor would swallow.
  if (!(file << bytes).flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string identity_of(const fs::path& path) {
  struct stat status {};
  // lstat looks at a link itself, so a link has an identity apart from its target's.
  if (lstat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_mode & S_IFMT) + " " + std::to_string(status.st_rdev) + " " +
         std::to_string(status.st_ino);
}

std::vector<fs::path> make_entries_that_are_not_files(const fs::path& directory) {
  const std::vector<fs::path> entries = {directory / "device", directory / "pipe", directory / "directory",
                                         directory / "link"};
  put_file(directory / "file", "a file");
  if (mknod(entries[0].c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 || mkfifo(entries[1].c_str(), 0666) != 0) {
    throw std::runtime_error("cannot make a device and a pipe in " + directory.string());
  }
  fs::create_directory(entries[2]);
  fs::create_symlink("device", entries[3]);
  return entries;
}

std::vector<fs::path> make_links_of_each_kind(const fs::path& directory) {
  const fs::path target = directory / "target";
  put_file(target / "file", "the target");
  if (mkfifo((target / "pipe").c_str(), 0666) != 0)
    throw std::runtime_error("cannot make a pipe in " + target.string());
  // Relative targets are resolved from the directory that holds the link, wherever that lies.
  const std::vector<std::pair<fs::path, fs::path>> links = {{"to-a-file", "target/file"},
                                                            {"dangling", "target/none"},
                                                            {"to-a-directory", "target"},
                                                            {"to-a-pipe", "target/pipe"}};
  std::vector<fs::path> made;
  for (const auto& [link, to] : links) fs::create_symlink(to, made.emplace_back(directory / link));
  return made;
}

std::string what_links_lead_to(const fs::path& directory) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(directory / "target")) {
    entries.push_back(entry.path().filename().string() + " " + identity_of(entry.path()) + "\n");
  }
  // Directory order is unspecified; sorting lets two snapshots of an unchanged tree compare equal.
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += entry;
  // Identities miss a write in place, so the file's content is added. The pipe is only listed,
  // since opening it to read would block without a writer.
  return text + read_file(directory / "target/file");
}

std::string decode_logs(const fs::path& path) {
  return output_of({QAVRA_PYTHON, QAVRA_TESTS_DIR "/support/decode_logs.py", path});
}

}  // namespace qavra::test
