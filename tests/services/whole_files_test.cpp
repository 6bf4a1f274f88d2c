// What the library writes as whole files, and its raw captures and dumps, against pipes, full disks and kills.
#include <sys/stat.h>

#include <csignal>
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

}  // namespace
}  // namespace qavra::test
