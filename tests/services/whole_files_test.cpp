// What the library writes as whole files, and its raw captures and dumps, against pipes, full disks and kills.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <list>
#include <random>

#include "services/log_root.h"

namespace qavra::test {
namespace {

using namespace testing;
namespace fs = std::filesystem;

constexpr char kWriter[] = QAVRA_TEST_BIN_DIR "/file_writer";

/// Runs a shell script in a mount namespace of its own, with a tmpfs of `size` at $1; $0 is the writer.
std::string on_tmpfs(const std::string& mount_point, const std::string& size, const std::string& script,
                     const Command& more = {}) {
  Command command = {"unshare", "-rm",      "sh", "-c", "mount -t tmpfs -o size=" + size + " none \"$1\" && " + script,
                     kWriter,   mount_point};
  command.insert(command.end(), more.begin(), more.end());
  return output_of(command);
}

/// An independent reader's verdict on the file.
std::string check_zip(const std::string& path) {
  return "python3 -c 'import sys, zipfile; print(\"zip\", zipfile.ZipFile(sys.argv[1]).testzip())' " + path;
}
std::string check_jpeg(const std::string& path) { return "djpeg " + path + " | wc -c"; }

TEST(WholeFiles, APipeAtAnOutputPathIsRefusedAtOnceAndLeftAsItWas) {
  const TempDir dir;
  const TempDir root;
  const std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  const std::string before = identity_of(pipe);
  struct Case {
    Command command;
    std::string answer;
  };
  for (const auto& [command, answer] : {
           Case{{kWriter, "snapshot", pipe, "16", "16"}, "snapshot 6044\n"},
           Case{{kWriter, "export", root.path(), pipe}, "init 0\nexport 6046\n"},
           Case{{kWriter, "headless-vout", dir / "summary.json", pipe}, "open 6015\n"},
           Case{{kWriter, "headless-aout", dir / "summary.json", pipe}, "open 6015\n"},
       }) {
    const RunResult result = run(command, {}, 10s);
    EXPECT_EQ(result.status, 0) << command[1] << " waited for the pipe's reader";
    EXPECT_EQ(result.output, answer) << command[1];
    EXPECT_EQ(identity_of(pipe), before) << command[1];
  }
  EXPECT_FALSE(fs::exists(pipe + ".tmp"));
}

TEST(WholeFiles, ALinkAtAnOutputPathLeadsToItsTargetAndNothingBesideItIsTouched) {
  const TempDir dir, root;
  struct Case {
    Command command;
    std::string answer;
    std::string name;
    std::string check;
    std::string verdict;
  };
  const std::string picture_bytes = std::to_string(std::string_view("P6\n64 48\n255\n").size() + 64 * 48 * 3) + "\n";
  for (const auto& [command, answer, name, check, verdict] : {
           Case{{kWriter, "snapshot", dir / "link", "64", "48"},
                "snapshot 0\n",
                "picture.jpg",
                check_jpeg("$0"),
                picture_bytes},
           Case{{kWriter, "export", root.path(), dir / "link"},
                "init 0\nexport 0\n",
                "bundle.zip",
                check_zip("$0"),
                "zip None\n"},
       }) {
    const std::string target = dir / ("real/" + name);
    put_file(target + ".tmp", "the caller's own");
    // Through one link, two, one relative to a directory of links, and one to a file yet to be made.
    struct Link {
      const char* at;
      std::string to;
      bool dangling;
    };
    for (const auto& [link, to, dangling] :
         {Link{"link", "real/" + name, false}, Link{"link", "chain", false},
          Link{"links/link", "../real/" + name, false}, Link{"link", "real/" + name, true}}) {
      fs::remove(target);
      if (!dangling) {
        put_file(target, "old");
        ASSERT_EQ(chown(target.c_str(), 1234, 1234), 0);
        ASSERT_EQ(chmod(target.c_str(), 0604), 0);
      }
      fs::create_directories(dir / "links");
      for (const char* old_link : {"link", "chain", "links/link"}) fs::remove(dir / old_link);
      fs::create_symlink("real/" + name, dir / "chain");
      fs::create_symlink(to, dir / link);
      Command through = command;
      std::replace(through.begin(), through.end(), std::string(dir / "link"), std::string(dir / link));

      const mode_t umask_of_caller = umask(022);
      EXPECT_EQ(output_of(through), answer) << name << " " << link << " " << to;
      umask(umask_of_caller);
      EXPECT_EQ(fs::read_symlink(dir / link), to);
      EXPECT_EQ(output_of({"sh", "-c", check, target}), verdict) << name << " " << to;
      struct stat status {};
      ASSERT_EQ(stat(target.c_str(), &status), 0);
      // A file made through a dangling link is what open(2) would make; one replaced keeps its mode and owner.
      EXPECT_EQ(status.st_mode & 07777, dangling ? 0644u : 0604u) << name << " " << to;
      EXPECT_EQ(status.st_uid, dangling ? getuid() : 1234u) << name << " " << to;
    }
    EXPECT_EQ(read_file(target + ".tmp"), "the caller's own");
  }
  EXPECT_THAT(list_directory(dir / "real").value(), SizeIs(4));

  // A link to what is not a regular file is refused at once, and nothing is made beside what it leads to.
  ASSERT_EQ(mkfifo((dir / "real/pipe").c_str(), 0666), 0);
  for (const char* to : {"real/pipe", "real"}) {
    fs::remove(dir / "link");
    fs::create_symlink(to, dir / "link");
    EXPECT_EQ(run({kWriter, "snapshot", dir / "link", "16", "16"}, {}, 10s).output, "snapshot 6044\n") << to;
    EXPECT_EQ(run({kWriter, "export", root.path(), dir / "link"}, {}, 10s).output, "init 0\nexport 6046\n") << to;
  }
  EXPECT_THAT(list_directory(dir / "real").value(), SizeIs(5));
}

/// A server on loopback that takes every connection and never answers.
class SilentServer {
 public:
  SilentServer() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(socket_, 16) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    for (const int connection : connections_) close(connection);
    close(socket_);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Takes the next connection, and holds it open.
  bool take_connection() {
    pollfd waiting{.fd = socket_, .events = POLLIN};
    if (poll(&waiting, 1, static_cast<int>(kDeadline.count())) != 1) return false;
    connections_.push_back(accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC));
    return connections_.back() >= 0;
  }

 private:
  const int socket_;
  int port_ = 0;
  std::vector<int> connections_;
};

TEST(WholeFiles, AnUploadsPackageIsPrivateAndWhatAKilledOneLeftGoesAtTheNextStart) {
  const TempDir temporary, root;
  ASSERT_EQ(chmod(temporary.path().c_str(), 0700), 0);
  SilentServer server;
  const Environment environment = {{"TMPDIR", temporary.path()}, {"QAVRA_DISCOVERY_HOST", server.host()}};
  const auto packages = [&] { return list_directory(temporary.path()).value(); };

  // Each waits for the server once its package is whole; the start of each leaves the packages of the others.
  std::list<Process> uploads;
  for (std::size_t count = 1; count <= 3; ++count) {
    uploads.emplace_back(Command{kWriter, "upload", root.path()}, environment);
    ASSERT_TRUE(server.take_connection()) << count;
    ASSERT_THAT(packages(), SizeIs(count));
    for (const fs::path& package : packages()) {
      EXPECT_THAT(package.filename().string(), MatchesRegex("qavra-upload-[0-9]+-[A-Za-z0-9]{6}\\.zip"));
      EXPECT_EQ(fs::status(package).permissions(), fs::perms(0600)) << package;
    }
    EXPECT_EQ(output_of({"sh", "-c", check_zip("$0"), packages().back()}), "zip None\n");
  }
  for (Process& upload : uploads) {
    upload.signal(SIGKILL);
    EXPECT_EQ(upload.wait(), 128 + SIGKILL);
  }
  EXPECT_THAT(packages(), SizeIs(3));

  // A file of the caller's that only looks like a package, package-like names that are not a regular file, and one of
  // another user's, stay; so does what a link of that name leads to.
  put_file(temporary / "qavra-upload-1-mine.zip", "");
  fs::create_directory(temporary / "qavra-upload-1-abcdef.zip");
  put_file(temporary / "qavra-upload-1-Theirs.zip", "another user's");
  ASSERT_EQ(chown((temporary / "qavra-upload-1-Theirs.zip").c_str(), 1234, 1234), 0);
  put_file(root / "precious", "precious");
  fs::create_symlink(root / "precious", temporary / "qavra-upload-1-Linked.zip");
  EXPECT_EQ(output_of({kWriter, "log", root.path(), "1"}, environment), "init 0\nflush 0\n");
  EXPECT_THAT(packages(), ElementsAre(temporary / "qavra-upload-1-Linked.zip", temporary / "qavra-upload-1-Theirs.zip",
                                      temporary / "qavra-upload-1-abcdef.zip", temporary / "qavra-upload-1-mine.zip"));
  EXPECT_EQ(read_file(root / "precious"), "precious");
}

TEST(WholeFiles, AFullDiskLeavesTheEarlierSnapshotAndExportWhole) {
  const TempDir disk;
  const std::string snapshot = disk / "picture.jpg";
  EXPECT_EQ(
      on_tmpfs(disk.path(), "256k",
               "$0 snapshot $2 64 48 && $0 snapshot $2 1000 1000; " + check_jpeg("$2") + "; ls -A $1", {snapshot}),
      "snapshot 0\nsnapshot 6046\n" + std::to_string(std::string_view("P6\n64 48\n255\n").size() + 64 * 48 * 3) +
          "\npicture.jpg\n");

  // The logs fit at first; then a dump that does not fit on the disk comes along.
  const TempDir root;
  const std::string bundle = disk / "bundle.zip", dump = root / "logging/media_raw_dump/big-1";
  EXPECT_EQ(
      on_tmpfs(disk.path(), "1m",
               "$0 export $2 $3 && mkdir -p $4 && head -c 3000000 /dev/urandom > $4/big.aac && $0 export $2 $3; " +
                   check_zip("$3") + "; ls -A $1",
               {root.path(), bundle, dump}),
      "init 0\nexport 0\ninit 0\nexport 6046\nzip None\nbundle.zip\n");
  EXPECT_FALSE(fs::exists(root / "qavra-logging-export"));
}

/// Kills a writer that repeats its file at random moments, and checks what it leaves after each kill.
template <typename Check>
void kill_repeatedly(const Command& writer, int rounds, std::chrono::milliseconds longest, Check check) {
  std::minstd_rand random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    Process process(writer);
    ASSERT_TRUE(process.read_line_with("ready")) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % longest.count()));
    process.signal(SIGKILL);
    ASSERT_EQ(process.wait(), 128 + SIGKILL);
    check(round);
  }
}

TEST(WholeFiles, AKillLeavesTheEarlierSnapshotWhole) {
  const TempDir dir;
  const std::string snapshot = dir / "picture.jpg";
  kill_repeatedly({kWriter, "snapshot", snapshot, "1280", "720", "repeat"}, 8, 600ms, [&](int round) {
    EXPECT_EQ(run({"djpeg", "-outfile", "/dev/null", snapshot}).status, 0) << round;
  });
}

TEST(WholeFiles, AKillLeavesTheEarlierExportWholeAndTheNextStartClearsItsStage) {
  const TempDir dir;
  const TempDir root;
  const std::string bundle = dir / "bundle.zip";
  std::string noise(8 << 20, '\0');
  std::ranges::generate(noise, std::minstd_rand());
  put_file(root / "logging/media_raw_dump/big-1/big.aac", noise);
  kill_repeatedly({kWriter, "export", root.path(), bundle, "repeat"}, 4, 1500ms, [&](int round) {
    EXPECT_EQ(output_of({"sh", "-c", check_zip("$0"), bundle}), "zip None\n") << round;
  });

  // What the last kill left is taken away by the next start and export.
  EXPECT_EQ(output_of({kWriter, "export", root.path(), bundle}), "init 0\nexport 0\n");
  EXPECT_THAT(list_directory(dir.path()).value(), ElementsAre(bundle));
  EXPECT_FALSE(fs::exists(root / "qavra-logging-export"));
}

TEST(WholeFiles, ADumpThatLosesFramesOnAFullDiskSaysSo) {
  const TempDir disk;
  for (const char* kind : {"audio", "video"}) {
    const std::string output = on_tmpfs(disk.path(), "128k", "$0 dump $1 $2 200000", {kind});
    EXPECT_THAT(output, HasSubstr("start_raw_dump 0\n")) << kind;
    EXPECT_THAT(output, Not(HasSubstr("submit "))) << kind << ": playing goes on";
    EXPECT_THAT(output, HasSubstr("stop_raw_dump 6046\n")) << kind;
    EXPECT_THAT(output, Not(ContainsRegex("heard( [0-9]+)* 6046( |\n)"))) << kind << ": its state stays true";
  }
}

TEST(WholeFiles, ADumpThatRunsOutOfRoomEndsAtItsLastWholeFrame) {
  const TempDir disk;
  // Disks of several sizes, so that the room runs out at several places inside a frame.
  for (const char* size : {"128k", "160k", "200k"}) {
    for (const char* kind : {"audio", "video"}) {
      const std::string output =
          on_tmpfs(disk.path(), size,
                   "$0 dump $1 $2 400000 2>/dev/null | grep stop_raw_dump && cat $1/logging/media_raw_dump/*/dump.* "
                   "| " QAVRA_PYTHON
                   " -c 'import sys; d = sys.stdin.buffer.read(); print(\"frames\", len(d) / 1000, "
                   "all(d[i:i + 1000] == bytes([i // 1000 % 256]) * 1000 for i in range(0, len(d), 1000)))'",
                   {kind});
      EXPECT_THAT(output, MatchesRegex("stop_raw_dump 6046\nframes [1-9][0-9]*\\.0 True\n")) << kind << size;
    }
  }
}

}  // namespace
}  // namespace qavra::test
