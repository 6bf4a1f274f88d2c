/*
 * Tests the raw media dumps and the export of logs and dumps into one zip file, against real files
 * under a log root. The fixture plants finished dumps of a chosen size and age, so that the limits
 * on number and bytes are reached quickly. Live dumps are written through Dump objects; the
 * directories, archives, returned errors and captured log are then checked. Export is the same
 * fixture under a second suite name.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "services/archive/qavra_logging_raw_dump_internal.h"
#include "services/log_root.h"

namespace qavra::test {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace raw_dump = foundation::logging::raw_dump;

class Dumps : public WithLogRoot {
 protected:
  std::vector<std::string> dump_dirs_named(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const fs::path& dir : dump_dirs()) {
      if (dir.filename().string().starts_with(prefix + "-")) names.push_back(dir.filename());
    }
    return names;
  }

  /// A finished dump that takes no room on the disk.
  void put_old_dump(const std::string& name, std::uintmax_t size, std::chrono::hours age) const {
    put_file(dumps_ + "/" + name + "/data", "");
    // Growing an empty file leaves a hole: the size counts in full, but no data is written.
    fs::resize_file(dumps_ + "/" + name + "/data", size);
    // Set last, since creating the file inside has just renewed the directory's time.
    fs::last_write_time(dumps_ + "/" + name, fs::file_time_type::clock::now() - age);
  }
};

TEST_F(Dumps, KeepAFilePerCodecAndRefuseWhatIsNoPlainName) {
  const auto dump = std::make_shared<Dump>(media::internal::kAudioKind);
  for (const char* prefix : {"", ".", "..", "../up", "a:b", "a\nb"}) {
    EXPECT_EQ(dump->start_raw_dump_with_prefix(prefix), QAVRA_ERROR_INVALID_ARGUMENT) << prefix;
  }
  ASSERT_EQ(dump->start_raw_dump_with_prefix("peer-1"), QAVRA_ERROR_OK);
  EXPECT_EQ(dump->start_raw_dump_with_prefix("other"), QAVRA_ERROR_DUMP_ALREADY_ACTIVE);
  append(*dump, "a1");
  // The other codec gets a file of its own and does not split the first: "a1" and "a2" still end
  // up together as "a1a2".
  append(*dump, "g", QAVRA_MEDIA_CODEC_G711A);
  append(*dump, "a2");
  const uint8_t picture[] = {'v'};
  dump->append_video_raw_dump(0, QAVRA_VIDEO_BITSTREAM_FORMAT_H265_ANNEXB, picture);
  dump->stop_raw_dump();
  append(*dump, "late");

  ASSERT_THAT(dump_dirs(), SizeIs(1));
  const fs::path dir = dump_dirs()[0];
  EXPECT_THAT(dir.filename(), MatchesRegex("peer-1-[0-9]{8}-[0-9]{6}-[0-9]{3}-[0-9]{3}"));
  EXPECT_EQ(read_file(dir / "peer-1.aac"), "a1a2");
  EXPECT_EQ(read_file(dir / "peer-1.g711a"), "g");
  EXPECT_EQ(read_file(dir / "peer-1.h265"), "v");
}

TEST_F(Dumps, AreWrittenNowhereButUnderTheLogRoot) {
  const TempDir outside;
  fs::remove_all(dumps_);
  // Starting a dump has to replace this link by a real directory.
  fs::create_directory_symlink(outside.path(), dumps_);
  const auto dump = start_dump("peer");
  append(*dump, "frame");
  EXPECT_FALSE(fs::is_symlink(dumps_));
  ASSERT_THAT(dump_dirs(), SizeIs(1));
  EXPECT_EQ(read_file(dump_dirs()[0] / "peer.aac"), "frame");
  EXPECT_THAT(list_directory(outside.path()).value(), IsEmpty());

  // Nor through a link at a dump's file.
  dump->stop_raw_dump();
  const auto second = start_dump("second");
  const fs::path directory = dumps_ + "/" + dump_dirs_named("second").at(0);
  put_file(outside / "file", "precious");
  // create_symlink throws if the name exists, so this also relies on the file being made at the
  // first frame and not at the start.
  fs::create_symlink(outside / "file", directory / "second.aac");
  append(*second, "frame");
  EXPECT_EQ(read_file(outside / "file"), "precious");
  // Reading follows links, so "frame" here and "precious" above together show that the link was
  // replaced.
  EXPECT_EQ(read_file(directory / "second.aac"), "frame");
}

TEST_F(Dumps, TheBudgetCostsTheOldestAndNeverAnActiveOne) {
  // Sixteen dumps, from 10 to 25 hours old. The new one makes seventeen, so old25, the oldest, has
  // to go.
  for (int i = 10; i < 26; ++i) put_old_dump("old" + std::to_string(i), 1024, std::chrono::hours(i));
  const auto dump = start_dump("active");
  append(*dump, "x");
  ASSERT_THAT(dump_dirs_named("active"), SizeIs(1));
  const fs::path active = dumps_ + "/" + dump_dirs_named("active")[0];
  EXPECT_THAT(dump_dirs(), AllOf(SizeIs(16), Contains(active), Not(Contains(dumps_ + "/old25"))));

  // The dumps are walked when one starts, not at every frame: what appears meanwhile waits for that.
  put_old_dump("old30", 1024, 30h);
  for (int i = 0; i < 100; ++i) append(*dump, "x");
  EXPECT_THAT(dump_dirs(), AllOf(SizeIs(17), Contains(dumps_ + "/old30")));

  // What the writers add is counted, and once the budget may be spent the oldest make room. Here 100 bytes are left
  // once the new dump has made the oldest go.
  put_old_dump("old9", raw_dump::kMaxBytes - 13 * 1024 - 101 - 20 - 100, 9h);
  const auto second = start_dump("second");
  append(*second, std::string(20, 'x'));
  EXPECT_THAT(dump_dirs(), AllOf(SizeIs(16), Not(Contains(dumps_ + "/old23")), Contains(dumps_ + "/old22")));
  // Five frames of 20 use up the 100 bytes exactly, which costs nothing; the next one goes over
  // and takes old22.
  for (int i = 0; i < 5; ++i) append(*second, std::string(20, 'x'));
  EXPECT_THAT(dump_dirs(), Contains(dumps_ + "/old22"));
  append(*second, std::string(20, 'x'));
  EXPECT_THAT(dump_dirs(), AllOf(SizeIs(15), Not(Contains(dumps_ + "/old22")), Contains(dumps_ + "/old9")));
  EXPECT_FALSE(log_.contains("budget_exhausted"));

  // Only active dumps are left to spend it: the one that writes stops, and then makes room for the others.
  fs::resize_file(active / "active.aac", raw_dump::kMaxBytes - 1);
  const auto third = start_dump("third");
  EXPECT_THAT(dump_dirs(), SizeIs(3));
  // One of the two bytes still fits; the file then has exactly the budget's size, and the refusal
  // is logged once.
  append(*dump, "x");
  append(*dump, "x");
  EXPECT_EQ(log_.count("budget_exhausted prefix=active"), 1);
  EXPECT_EQ(fs::file_size(active / "active.aac"), raw_dump::kMaxBytes);
  append(*third, "x");
  EXPECT_THAT(dump_dirs(), AllOf(SizeIs(2), Not(Contains(active))));
  EXPECT_FALSE(log_.contains("budget_exhausted prefix=third"));
}

TEST_F(Dumps, WritersMayGoWhileTheyAreBeingRotated) {
  // Must equal the number of writing threads, as thread 0 rotates until it reaches zero.
  std::atomic<int> writers = 3;
  run_on_threads(4, [&](int thread) {
    while (thread == 0 && writers > 0) EXPECT_EQ(raw_dump::rotate_active_dirs(), QAVRA_ERROR_OK);
    // Each dump is dropped at the end of its statement, so rotation can meet one that is just
    // going away.
    for (int i = 0; thread != 0 && i < 40; ++i) append(*start_dump(("w" + std::to_string(thread)).c_str()), "x");
    if (thread != 0) --writers;
  });
  EXPECT_FALSE(log_.contains("_failed"));
}

using Export = Dumps;

TEST_F(Export, HoldsTheLogsAndTheDumpsTwice) {
  const std::string bundle = root_ / "bundle.zip";
  // Not flushed here, so the export itself has to bring the line into the archive.
  qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_INFO, "test", "the last line");
  ASSERT_EQ(qavra_logging_export(bundle.c_str()), QAVRA_ERROR_OK);
  EXPECT_THAT(unpack(bundle), Not(HasSubstr("dump")));
  EXPECT_THAT(decode_logs(unpacked_ / "runtime-logging.zip/logging"), HasSubstr("the last line"));

  const auto dump = start_dump("pär");
  const std::string payload = incompressible(600'000);
  append(*dump, payload);
  put_file(root_ / "logging/crash/empty", "");
  run_on_threads(3,
                 [&](int i) { EXPECT_EQ(qavra_logging_export((bundle + std::to_string(i)).c_str()), QAVRA_ERROR_OK); });

  const std::string entry = "media_raw_dump/" + dump_dirs()[0].filename().string() + "/pär.aac";
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(unpack(bundle + std::to_string(i)), HasSubstr("runtime-logging.zip/logging/crash/empty\n"));
    EXPECT_TRUE(read_file(unpacked_ / ("runtime-logging.zip/logging/" + entry)) == payload);
    EXPECT_TRUE(read_file(unpacked_ / ("runtime-media-raw-dump.zip/" + entry)) == payload);
  }
  EXPECT_FALSE(fs::exists(root_ / "qavra-logging-export"));
}

TEST_F(Export, AFailureRemovesOnlyWhatItWrote) {
  put_file(root_ / "directory/precious", "");
  // Writes to /dev/full fail as on a full disk. The other two targets are a directory with a file
  // in it and a path whose parent does not exist.
  fs::create_symlink("/dev/full", root_ / "link");
  for (const char* name : {"directory", "link", "missing/bundle.zip"}) {
    EXPECT_EQ(qavra_logging_export((root_ / name).c_str()), QAVRA_ERROR_FILE_WRITE_FAILED) << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "directory/precious"));
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));

  // Each inner archive fits under the limit; the two together do not.
  append(*start_dump("dump"), incompressible(600'000));
  // By default this signal would kill the process at the limit; ignored, the write fails with
  // EFBIG instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit unlimited{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  // The payload goes into both inner archives: 600,000 bytes each, 1,200,000 together, against a
  // soft limit of 1,000,000. The hard limit stays, so the soft one can be raised again.
  const rlimit limit{1'000'000, unlimited.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const QavraError error = qavra_logging_export((root_ / "bundle.zip").c_str());
  // Lifted before the checks on the result, so that neither a failed check nor the test's own
  // output meets the limit.
  setrlimit(RLIMIT_FSIZE, &unlimited);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(error, QAVRA_ERROR_FILE_WRITE_FAILED);
  EXPECT_TRUE(log_.contains("failed step=archive_export_package"));
  EXPECT_FALSE(fs::exists(root_ / "bundle.zip"));
  EXPECT_FALSE(fs::exists(root_ / "qavra-logging-export"));
}

TEST_F(Export, ALoggingDirectoryThatHasGoneCannotBeRead) {
  const std::string bundle = root_ / "bundle.zip";
  ASSERT_EQ(qavra_logging_export(bundle.c_str()), QAVRA_ERROR_OK);
  const std::string before = read_file(bundle);
  fs::remove_all(root_ / "logging");
  EXPECT_EQ(qavra_logging_export(bundle.c_str()), QAVRA_ERROR_FILE_READ_FAILED);
  put_file(root_ / "logging", "");
  EXPECT_EQ(qavra_logging_export(bundle.c_str()), QAVRA_ERROR_FILE_READ_FAILED);
  EXPECT_TRUE(read_file(bundle) == before);
}

TEST_F(Export, IntoTheLoggingDirectoryHoldsNeitherItselfNorTheExportBefore) {
  // The alias leads into the logging directory without showing it in the path. The second export
  // of each round finds the first one's bundle there.
  fs::create_directory_symlink(root_ / "logging/crash", root_ / "alias");
  for (const std::string& bundle : {root_ / "logging/bundle.zip", root_ / "alias/bundle.zip"}) {
    ASSERT_EQ(qavra_logging_export(bundle.c_str()), QAVRA_ERROR_OK) << bundle;
    ASSERT_EQ(qavra_logging_export(bundle.c_str()), QAVRA_ERROR_OK) << bundle;
    EXPECT_THAT(unpack(bundle), AllOf(HasSubstr("runtime-logging.zip/logging/xlog_cache/"), Not(HasSubstr("bundle"))))
        << bundle;
    fs::remove(bundle);
  }
}

TEST_F(Export, LeavesOutWhatIsNeitherADirectoryNorARegularFileInADump) {
  const auto dump = start_dump("dump");
  append(*dump, "sound");
  const fs::path directory = dump_dirs()[0];
  // Opening a pipe that nobody writes to would block the export.
  ASSERT_EQ(mkfifo((directory / "pipe").c_str(), 0666), 0);
  // Followed, this link would lead back into its own directory again and again.
  fs::create_directory_symlink(".", directory / "loop");
  fs::create_symlink("dump.aac", directory / "link.aac");
  ASSERT_EQ(qavra_logging_export((root_ / "bundle.zip").c_str()), QAVRA_ERROR_OK);
  const std::string dumped = "runtime-media-raw-dump.zip/media_raw_dump/" + directory.filename().string();
  EXPECT_THAT(unpack(root_ / "bundle.zip"), AllOf(HasSubstr(dumped + "/dump.aac\n"), HasSubstr(dumped + "/link.aac\n"),
                                                  Not(HasSubstr("pipe")), Not(HasSubstr("loop"))));
}

TEST_F(Export, LeavesOutADumpThatWasPrunedMeanwhile) {
  put_old_dump("kept", 1, 1h);
  // The first directory does not exist, as if pruned between the listing and the archiving; it is
  // skipped without an error.
  ASSERT_EQ(raw_dump::create_archive_for_dirs({dumps_ + "/gone", dumps_ + "/kept"}, root_ / "dumps.zip"),
            QAVRA_ERROR_OK);
  EXPECT_THAT(output_of({QAVRA_PYTHON, "-m", "zipfile", "-l", root_ / "dumps.zip"}),
              HasSubstr("media_raw_dump/kept/data"));
}

TEST_F(Export, StreamsAFullBudgetOfDumps) {
  const auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // In KiB on Linux, and a high-water mark that never falls, so the difference taken below is
    // growth beyond the earlier peak.
    return usage.ru_maxrss;
  };
  put_old_dump("large", raw_dump::kMaxBytes, 1h);
  const long before = peak_kib();
  ASSERT_EQ(qavra_logging_export((root_ / "bundle.zip").c_str()), QAVRA_ERROR_OK);
  EXPECT_EQ(log_.count("large/data size=268435456"), 2);
  // At most 32 MiB of growth for a dump of 256 MiB that is read for both inner archives.
  EXPECT_LT(peak_kib() - before, 32 << 10);
}

}  // namespace
}  // namespace qavra::test
