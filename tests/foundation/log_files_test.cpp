#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <zlib.h>

#include <csignal>
#include <optional>
#include <sstream>

#include "foundation/clock.h"
#include "foundation/logging/block_buffer.h"
#include "foundation/logging/day_files.h"
#include "foundation/logging/log_directories.h"
#include "foundation/logging/logging.h"
#include "foundation/text.h"
#include "support/files.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace qavra::test {
namespace {

using namespace foundation::logging;
using namespace testing;
namespace fs = std::filesystem;

constexpr char kWriter[] = QAVRA_TEST_BIN_DIR "/log_writer";
constexpr char kLogcat[] = QAVRA_BIN_DIR "/qavra-logcat";
constexpr std::time_t kDay = 86400;
constexpr std::time_t kNoon = 1710072000;  // 2024-03-10 12:00 UTC

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogFiles, LinesHaveTheirLayoutAndAreOnDiskAfterAFlush) {
  const ScopedEnv zone("TZ", "XXX-5:30");
  tzset();
  const TempDir root, other;
  EXPECT_EQ(qavra_logging_flush(), QAVRA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(qavra_logging_write(QAVRA_LOG_LEVEL_INFO, "m", "early"), QAVRA_ERROR_NOT_INITIALIZED);
  qavra_logging_set_console_enabled(0);
  ASSERT_EQ(foundation::logging::internal::initialize(root.path().c_str()), QAVRA_ERROR_OK);
  ASSERT_EQ(foundation::logging::internal::initialize(other.path().c_str()), QAVRA_ERROR_OK);

  qavra_logging_set_level(QAVRA_LOG_LEVEL_INFO);
  qavra_logging_print("", QAVRA_LOG_LEVEL_WARN, "module", "answer=%d", 42);
  qavra_logging_write(QAVRA_LOG_LEVEL_ERROR, "raw", "100% ready\n");
  qavra_logging_write(QAVRA_LOG_LEVEL_DEBUG, "raw", "too low");
  qavra_logging_write(QAVRA_LOG_LEVEL_INFO, "long", std::string(20000, 'x').c_str());
  ASSERT_EQ(qavra_logging_flush(), QAVRA_ERROR_OK);

  const std::string text = decode_logs(root.path());
  EXPECT_THAT(text, StartsWith("^^^^^^^^^^"));
  EXPECT_THAT(lines_with(text, "answer"),
              ElementsAre(MatchesRegex(R"(\[W]\[[0-9-]{10} \+5\.5 [0-9:]{8}\.[0-9]{3}]\[[0-9]+, [0-9]+\*]\[module])"
                                       R"(\[qavra_logging:0, logging]\[\[QAVRA_] answer=42)")));
  EXPECT_THAT(text, HasSubstr("[raw][qavra_logging:0, logging][100% ready\n[I]"));
  EXPECT_THAT(lines_with(text, "[long]"), ElementsAre(SizeIs(16 * 1024 - 130)));
  EXPECT_THAT(names_in(other.path()), IsEmpty());
  EXPECT_EQ(fs::file_size(root / "logging/xlog_cache/QAVRA.mmap3"), 153600u);
}

TEST(LogFiles, TheNextStartRecoversTheLinesOfAKilledProcess) {
  const TempDir root;
  ASSERT_EQ(run({kWriter, root.path(), "1", "500", "kill"}).status, 128 + SIGKILL);
  ASSERT_EQ(run({kWriter, root.path(), "1", "1", "exit"}).status, 0);

  const std::string text = decode_logs(root.path());
  EXPECT_THAT(lines_with(text, "kill thread"), SizeIs(500));
  EXPECT_THAT(text, AllOf(StartsWith("~~~~~ begin of mmap ~~~~~\n"), HasSubstr("line=499\n~~~~~ end of mmap ~~~~~[")));
  EXPECT_THAT(lines_with(text, "$$$$$$$$$$"), SizeIs(1));
  EXPECT_TRUE(read_file(root / "logging/xlog_cache/QAVRA.mmap3") == std::string(153600, '\0'));
}

TEST(LogFiles, EightThreadsWriteWholeLines) {
  const TempDir root;
  // More than wakes the writer thread, and less than overflows the buffer should that thread be slow.
  ASSERT_EQ(run({kWriter, root.path(), "8", "500", "exit"}).status, 0);

  const std::string text = decode_logs(root.path());
  for (int thread = 0; thread < 8; ++thread) {
    const auto lines = lines_with(text, string_printf("thread=%d ", thread));
    ASSERT_THAT(lines, SizeIs(500));
    for (int i = 0; i < 500; ++i)
      ASSERT_THAT(lines[i], AllOf(StartsWith("[I]["), EndsWith(string_printf("line=%d", i))));
  }
}

TEST(LogFiles, AProcessExitsCleanlyWhileAThreadLogs) {
  const TempDir root;
  EXPECT_EQ(run({kWriter, root.path(), "1", "10", "busy"}).status, 0);
  EXPECT_THAT(lines_with(decode_logs(root.path()), "busy thread"), SizeIs(10));
}

TEST(LogFiles, TwoProcessesCanShareARoot) {
  const TempDir root;
  Process first({kWriter, root.path(), "1", "100", "wait"});
  ASSERT_EQ(first.read_line(), "0");
  ASSERT_EQ(run({kWriter, root.path(), "1", "100", "exit"}).status, 0);
  first.close_input();
  ASSERT_EQ(first.wait(), 0);

  const std::string text = decode_logs(root.path());
  EXPECT_THAT(lines_with(text, "wait thread"), SizeIs(100));
  EXPECT_THAT(lines_with(text, "exit thread"), SizeIs(100));
}

TEST(LogFiles, GarbageInTheBufferFileCostsNoNewLine) {
  const std::string absurd_length = "\x09" + std::string(200000, '\xff');
  for (const std::string& garbage : {std::string("\x09"), std::string(153600, 'g'), absurd_length}) {
    const TempDir root;
    put_file(root / "logging/xlog_cache/QAVRA.mmap3", garbage);
    ASSERT_EQ(run({kWriter, root.path(), "1", "20", "exit"}).status, 0);
    const RunResult printed = run({"sh", "-c", "$0 $(find $1 -name '*.xlog')", kLogcat, root.path()});
    EXPECT_THAT(lines_with(printed.output, "exit thread"), SizeIs(20));
    EXPECT_EQ(printed.status, garbage == absurd_length ? 1 : 0);
  }
}

TEST(LogFiles, UnwritableAndFullVolumesDoNoHarm) {
  const TempDir root;
  const auto run_on_tmpfs = [&](const std::string& options) {
    return output_of({"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o $2 none $1 && $0 $1 4 4000 exit", kWriter,
                      root.path(), options});
  };
  EXPECT_EQ(run_on_tmpfs("ro"), "6046\n");
  EXPECT_EQ(run_on_tmpfs("size=16k"), "0\n");

  put_file(root / "file", "");
  EXPECT_EQ(output_of({kWriter, root / "file", "1", "1", "exit"}), "6044\n");
}

TEST(LogFiles, APipeInPlaceOfTheDayFileHoldsNoThreadAndLosesNoLine) {
  const TempDir root;
  const std::string today = date_stamp(local_time(std::time(nullptr)));
  fs::create_directories(root / "logging/xlog");
  const std::string pipe = root / ("logging/xlog/QAVRA_" + today + ".xlog");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
  const std::string before = identity_of(pipe);
  const RunResult result = run({kWriter, root.path(), "1", "10", "exit"}, {}, 20s);
  EXPECT_EQ(result.status, 0) << "the log waited for the pipe's reader";
  EXPECT_EQ(identity_of(pipe), before);
  EXPECT_THAT(lines_with(decode_logs(root / "logging/xlog_cache"), "exit thread"), SizeIs(10));
}

TEST(LogFiles, NoLinkOrSecondNameLeadsTheLogOutOfItsDirectories) {
  const std::string today = date_stamp(local_time(std::time(nullptr)));
  using Link = void (*)(const fs::path&, const fs::path&);
  struct Case {
    Link link;
    const char* day_directory;
  };
  for (const auto& [link, day_directory] :
       {Case{fs::create_symlink, "xlog"}, Case{fs::create_hard_link, "xlog_cache"}}) {
    const TempDir root, outside;
    const std::string buffer = std::string(200'000, 'b'), day = "precious";
    put_file(outside / "buffer", buffer);
    put_file(outside / "day", day);
    fs::create_directories(root / "logging/xlog");
    fs::create_directories(root / "logging/xlog_cache");
    link(outside / "buffer", root / "logging/xlog_cache/QAVRA.mmap3");
    link(outside / "day", fs::path(root / "logging") / day_directory / ("QAVRA_" + today + ".xlog"));

    ASSERT_EQ(run({kWriter, root.path(), "1", "3000", "exit"}).status, 0) << day_directory;
    EXPECT_TRUE(read_file(outside / "buffer") == buffer) << day_directory;
    EXPECT_EQ(read_file(outside / "day"), day) << day_directory;
    const std::string text = decode_logs(root / "logging");
    EXPECT_THAT(lines_with(text, "exit thread"), SizeIs(3000)) << day_directory;
    EXPECT_THAT(lines_with(text, "a link or a file with another name is not the appender's"), SizeIs(2))
        << day_directory;
    EXPECT_EQ(fs::hard_link_count(root / "logging/xlog_cache/QAVRA.mmap3"), 1u);
  }

  // Nor does a link at the name of a directory that the log writes in.
  const TempDir root, outside;
  put_file(outside / ("QAVRA_" + today + ".xlog"), "precious");
  fs::create_directories(root / "logging");
  fs::create_directory_symlink(outside.path(), root / "logging/xlog");
  ASSERT_EQ(run({kWriter, root.path(), "1", "10", "exit"}).status, 0);
  EXPECT_THAT(names_in(outside.path()), ElementsAre("QAVRA_" + today + ".xlog"));
  EXPECT_EQ(read_file(outside / ("QAVRA_" + today + ".xlog")), "precious");
  EXPECT_FALSE(fs::is_symlink(root / "logging/xlog"));
  EXPECT_THAT(lines_with(decode_logs(root / "logging"), "exit thread"), SizeIs(10));

  // The root is the caller's to choose, also as a link, which is followed.
  fs::create_directory_symlink(root.path(), outside / "root");
  ASSERT_EQ(run({kWriter, outside / "root", "1", "10", "exit"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(outside / "root"));
  EXPECT_THAT(names_in(outside.path()), ElementsAre("QAVRA_" + today + ".xlog", "root"));
  EXPECT_THAT(lines_with(decode_logs(root / "logging"), "exit thread"), SizeIs(20));
}

TEST(LogFiles, AVolumeTooSmallIsReportedAtStartAndByTheFlushesThatFail) {
  const TempDir root;
  for (const std::string console : {"hook", "console"}) {
    const std::string output =
        output_of({"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k none $1 && $0 $1 1 10 fill $2 2>&1",
                   kWriter, root.path(), console});
    const std::string warning = "step=open_backend status=degraded reason=buffer_file_unavailable dir=" + root.path() +
                                "/logging/xlog_cache available_bytes=";
    EXPECT_THAT(lines_with(output, warning),
                ElementsAre(HasSubstr(console == "hook" ? "hook level=3 tag=QAVRA_ module=logging "
                                                        : "[QAVRA_][WARN][logging] ")))
        << output;
    EXPECT_THAT(output, EndsWith("0\nflush 6067\n"));
  }
}

TEST(Logcat, SkipsADamagedBlockAndSaysSo) {
  const TempDir dir;
  BlockBuffer buffer(dir / "buffer");
  const auto compressed = [&](const std::string& line) {
    buffer.append(line);
    return buffer.take();
  };
  const std::string first = compressed("first\n"), second = compressed("second\n"), third = plain_block("third\n");
  put_file(dir / "whole", first + second + third);
  EXPECT_EQ(output_of({kLogcat, dir / "whole"}), "first\nsecond\nthird\n");

  // The magic, the length and the payload in turn.
  for (const std::size_t offset : {0, 6, 73}) {
    std::string damaged = second;
    damaged[offset] = '\xff';
    put_file(dir / "damaged", first + damaged + third);
    const RunResult result = run({"sh", "-c", "$0 $1 2>&1", kLogcat, dir / "damaged"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output,
                MatchesRegex(string_printf("first\n.*damaged block at offset %zu\nthird\n", first.size())));
  }
  EXPECT_EQ(run({kLogcat, dir / "missing"}).status, 1);
}

/// A compressed block whose header says `length`, around what `text` deflates to.
std::string compressed_block(const std::string& text, std::optional<std::uint32_t> length = std::nullopt) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, kRawDeflateWindowBits, 9, Z_DEFAULT_STRATEGY);
  std::string payload(deflateBound(&stream, text.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(payload.data());
  stream.avail_out = static_cast<uInt>(payload.size());
  deflate(&stream, Z_SYNC_FLUSH);
  payload.resize(stream.total_out);
  deflateEnd(&stream);
  BlockHeader header{kCompressedMagic, 1, 0, 0, length.value_or(static_cast<std::uint32_t>(payload.size())), {}};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + payload + kBlockTail;
}

TEST(Logcat, PrintsWhatACutBlockHoldsAndBoundsWhatABlockMayInflateTo) {
  const TempDir dir;
  BlockBuffer buffer(dir / "buffer");
  for (const char* line : {"first\n", "second\n", "third\n"}) buffer.append(line);
  const std::string lines = buffer.take(), after = plain_block("after\n");
  const std::string zeros(kMaxBlockSize * 200, '\0');  // Deflates to far less than a block.
  const BlockHeader too_long{kPlainMagic, 0, 0, 0, kMaxBlockSize, {}};
  const std::string oversized =
      std::string(reinterpret_cast<const char*>(&too_long), sizeof too_long) + std::string(kMaxBlockSize, 'x') + '\0';
  const struct {
    std::string bytes, printed, reported;
  } cases[] = {
      {lines.substr(0, lines.size() - 8), "first\nsecond\n", "cut short by the end of the file at offset 0"},
      {compressed_block(zeros) + after, "after\n", "beyond the format's limits"},
      {compressed_block(std::string(kMaxLineSize, 'x') + "\n") + after, "after\n", "beyond the format's limits"},
      {oversized + after, "after\n", "beyond the format's limits"},
  };
  for (const auto& [bytes, printed, reported] : cases) {
    put_file(dir / "file", bytes);
    const RunResult result = run({"sh", "-c", "$0 $1 2>$2", kLogcat, dir / "file", dir / "errors"});
    EXPECT_EQ(result.status, 1) << reported;
    EXPECT_EQ(result.output, printed) << reported;
    EXPECT_THAT(read_file(dir / "errors"), HasSubstr(reported));
  }
}

class DayFilesTest : public Test {
 protected:
  DayFilesTest() {
    tzset();
    fs::create_directory(log_);
    fs::create_directory(cache_);
  }

  static void put_aged(const std::string& path, std::time_t age, const std::string& bytes = "") {
    if (!fs::exists(path)) put_file(path, bytes);
    const utimbuf times{kNoon - age, kNoon - age};
    utime(path.c_str(), &times);
  }

  const ScopedEnv zone_{"TZ", "UTC"};
  const TempDir dir_;
  const std::string log_ = dir_ / "xlog", cache_ = dir_ / "xlog_cache";
  DayFiles roomy_{log_, cache_, 0}, cramped_{log_, cache_, UINTMAX_MAX};
};

TEST_F(DayFilesTest, TheDayStartsInTheCacheAndMovesWhenRoomRunsOut) {
  roomy_.append(plain_block("a"), DayFiles::Move::kYes, {kNoon, 0});
  cramped_.append(plain_block("b"), DayFiles::Move::kNo, {kNoon, 0});
  EXPECT_THAT(names_in(log_), IsEmpty());
  cramped_.append(plain_block("c"), DayFiles::Move::kYes, {kNoon, 0});
  roomy_.append(plain_block("d"), DayFiles::Move::kYes, {kNoon, 0});
  EXPECT_THAT(names_in(cache_), IsEmpty());
  EXPECT_EQ(decode_logs(log_ + "/QAVRA_20240310.xlog"), "abcd");

  fs::remove_all(log_);
  cramped_.append(plain_block("e"), DayFiles::Move::kNo, {kNoon, 0});
  EXPECT_EQ(decode_logs(cache_), "e");
}

TEST_F(DayFilesTest, FollowsMidnightAndNotesAClockThatJumps) {
  cramped_.append(plain_block("a"), DayFiles::Move::kNo, {kNoon, 0});
  cramped_.append(plain_block("b"), DayFiles::Move::kNo, {kNoon + kDay, kDay * 1000});
  cramped_.append(plain_block("c"), DayFiles::Move::kNo, {kNoon, kDay * 1000});
  cramped_.append(plain_block("d"), DayFiles::Move::kNo, {kNoon + kDay + 400, kDay * 1000 + 5000});
  EXPECT_EQ(decode_logs(log_ + "/QAVRA_20240310.xlog"), "a");
  EXPECT_THAT(
      decode_logs(log_ + "/QAVRA_20240311.xlog"),
      MatchesRegex("bc\\[F]\\[ last log file:.* to 2024-03-11 \\+0000 12:06:40, time_diff:400, tick_diff:5000\nd"));
}

TEST_F(DayFilesTest, AFailedWriteLeavesANoteAndNoHalfBlock) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{1000, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  cramped_.append(plain_block("a"), DayFiles::Move::kNo, {kNoon, 0});
  cramped_.append(plain_block(std::string(2000, 'b')), DayFiles::Move::kNo, {kNoon, 0});
  limit.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &limit);
  EXPECT_EQ(decode_logs(log_), string_printf("a\nwrite file error:%d\n", EFBIG));
}

TEST_F(DayFilesTest, RetentionRemovesAndMovesOnlyWhatIsItsOwn) {
  fs::create_directories(log_ + "/20240101/inner");
  for (const char* name : {"/20240101", "/old.xlog", "/old.txt"}) put_aged(log_ + name, 11 * kDay);
  put_aged(log_ + "/QAVRA_20240307.xlog", 3 * kDay, "a");
  put_aged(cache_ + "/QAVRA_20240307.xlog", 3 * kDay, "b");
  ASSERT_EQ(mkfifo((cache_ + "/QAVRA_20240308.xlog").c_str(), 0666), 0);  // Must not hold the thread that moves.
  put_aged(cache_ + "/QAVRA_20240308.xlog", 3 * kDay);
  put_aged(cache_ + "/QAVRA_20240309.xlog", kDay);
  put_aged(cache_ + "/QAVRA.mmap3", 20 * kDay);
  // A link is not a file of ours: what it leads to is neither moved nor removed.
  put_aged(dir_ / "outside", 3 * kDay, "c");
  fs::create_symlink(dir_ / "outside", cache_ + "/QAVRA_20240306.xlog");

  roomy_.remove_expired(kNoon);
  roomy_.move_old_cache_files(kNoon);
  EXPECT_THAT(names_in(log_), ElementsAre("QAVRA_20240307.xlog", "old.txt"));
  EXPECT_THAT(names_in(cache_),
              ElementsAre("QAVRA.mmap3", "QAVRA_20240306.xlog", "QAVRA_20240308.xlog", "QAVRA_20240309.xlog"));
  EXPECT_EQ(read_file(log_ + "/QAVRA_20240307.xlog"), "ab");
  EXPECT_EQ(read_file(dir_ / "outside"), "c");
}

TEST_F(DayFilesTest, StartUpDeletesOnlyPlainDayFilesBeforeYesterday) {
  const std::vector<std::string> kept = {"OTHER_20240308.xlog", "QAVRA_20240308_1.xlog", "QAVRA_20240309.xlog",
                                         "QAVRA_20240310.xlog"};
  for (const std::string& name : kept) put_file(log_ + "/" + name, "");
  for (const std::string& directory : {log_, cache_}) put_file(directory + "/QAVRA_20240308.xlog", "");

  qavra_logging_clean_expired_xlogs({.xlog = log_, .xlog_cache = cache_}, kNoon);
  EXPECT_EQ(names_in(log_), kept);
  EXPECT_THAT(names_in(cache_), IsEmpty());
}

}  // namespace
}  // namespace qavra::test
