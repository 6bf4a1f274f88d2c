#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <vector>

#include "foundation/environment.h"
#include "foundation/error.h"
#include "foundation/exception_barrier.h"
#include "foundation/file.h"
#include "foundation/file_replacement.h"
#include "foundation/handle_memory.h"
#include "foundation/in_flight.h"
#include "foundation/resolver.h"
#include "foundation/summary_window.h"
#include "foundation/text.h"
#include "support/files.h"
#include "support/isolation.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qavra::test {
namespace {

using namespace testing;

TEST(Errors, AreNamedAndEmitted) {
  for (const QavraError code : {6002, 6003, 6008, 6073, 5999, 6106, -1, -40003}) {
    EXPECT_STREQ(qavra_error_to_string(code), "QAVRA_ERROR_UNKNOWN") << code;
  }
  const LogCapture log;
  qavra_error_emit(QAVRA_ERROR_OK);
  qavra_error_emit(6027);
  EXPECT_EQ(log.text(), "qavra_error: [qavra_error_emit] QAVRA_ERROR_NOT_STARTED (6027)\n");
}

TEST(Console, FiltersCutsAndRefuses) {
  const std::string message(5000, 'x');
  EXPECT_EQ(qavra_logging_set_level(QAVRA_LOG_LEVEL_WARN), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_logging_set_level(6), QAVRA_ERROR_INVALID_ARGUMENT);

  internal::CaptureStderr();
  EXPECT_EQ(qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_INFO, "m", "below the level"), QAVRA_ERROR_OK);
  EXPECT_EQ(qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_WARN, "", "no module"), QAVRA_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(qavra_logging_print(std::string(70, 't').c_str(), QAVRA_LOG_LEVEL_WARN, "m", "%s", message.c_str()),
            QAVRA_ERROR_RESOURCE_EXHAUSTED);
  EXPECT_EQ(qavra_logging_print(nullptr, QAVRA_LOG_LEVEL_WARN, "m", "%s", message.c_str()), QAVRA_ERROR_OK);
  const std::string printed = internal::GetCapturedStderr();

  EXPECT_THAT(printed.substr(0, 18), MatchesRegex("[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3}"));
  EXPECT_EQ(printed.substr(18), " [QAVRA_][WARN][m] " + message.substr(0, 4095) + "\n");
}

TEST(ExceptionBarrier, TurnsExceptionsIntoCodes) {
  EXPECT_EQ(exception_barrier([]() -> QavraError { throw std::bad_alloc(); }), QAVRA_ERROR_RESOURCE_EXHAUSTED);
  EXPECT_EQ(exception_barrier([]() -> QavraError { throw 1; }), QAVRA_ERROR_FACADE_RUNTIME_FAILED);
}

TEST(InFlight, WaitsForOtherThreadsButNotForItself) {
  InFlight in_flight;
  const auto own = in_flight.enter();
  std::latch entered(1), may_leave(1);
  const std::jthread other([&] {
    const auto pin = in_flight.enter();
    entered.count_down();
    may_leave.wait();
  });
  entered.wait();

  EXPECT_TRUE(in_flight.close());
  EXPECT_FALSE(in_flight.close());
  EXPECT_FALSE(in_flight.enter());
  EXPECT_FALSE(in_flight.wait_for_others(10ms));
  may_leave.count_down();
  EXPECT_TRUE(in_flight.wait_for_others(kDeadline));
  EXPECT_TRUE(in_flight.entered_by_this_thread());
}

TEST(HandleMemory, GivesNoAddressTwiceAndGivesBackTheMemoryOfFreedBlocks) {
  // One object at a time, of sizes from a record to a large device, through more than one reservation of address space.
  const std::size_t sizes[] = {24, 200, 1500, 5000, 70000, 1 << 20};
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::set<void*> given;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
  for (int i = 0; i < 1800; ++i) {
    const std::size_t bytes = sizes[i % std::size(sizes)];
    auto* const block = static_cast<char*>(allocate_handle_memory(bytes));
    ASSERT_TRUE(given.insert(block).second) << i;
    for (std::size_t at = 0; at < bytes; at += page) block[at] = 1;
    block[bytes - 1] = 1;
    free_handle_memory(block, bytes);
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    spans.emplace_back(at / page * page, at + bytes);
  }
  // At most the page that takes the next block, and one that another live block holds, are still in memory.
  std::set<std::uintptr_t> resident;
  for (const auto& [from, to] : spans) {
    std::vector<unsigned char> states((to - from + page - 1) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, states.data()), 0);
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] & 1) resident.insert(from + i * page);
    }
  }
  EXPECT_LE(resident.size(), 2u);
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

TEST(HandleMemory, KeepsItsMappingsAndMemoryBoundedWhileOneBlockOfManyLivesOn) {
  // As an application that keeps one object of every hundred it makes: cutting the freed pages out around each live
  // one would take a mapping of the system's per live block, without end, up to the process's limit.
  constexpr std::size_t kBytes = 80;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<char*> kept;
  std::vector<std::uintptr_t> given;
  const auto make = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      auto* const block = static_cast<char*>(allocate_handle_memory(kBytes));
      std::memset(block, 1, kBytes);
      given.push_back(reinterpret_cast<std::uintptr_t>(block));
      if (i % 100 == 0) {
        kept.push_back(block);
      } else {
        free_handle_memory(block, kBytes);
      }
    }
  };
  make(300'000);
  const std::size_t halfway = mappings();
  make(300'000);
  EXPECT_LE(mappings(), halfway + 16) << kept.size() << " blocks live";

  std::ranges::sort(given);
  EXPECT_EQ(std::ranges::adjacent_find(given), given.end());
  // What stays in memory is the pages of the live blocks.
  std::set<std::uintptr_t> live_pages;
  for (char* const block : kept) {
    EXPECT_EQ(block[kBytes - 1], 1);
    for (const std::uintptr_t at :
         {reinterpret_cast<std::uintptr_t>(block), reinterpret_cast<std::uintptr_t>(block) + kBytes - 1}) {
      live_pages.insert(at / page * page);
    }
  }
  std::set<std::uintptr_t> resident;
  for (const std::uintptr_t block : given) {
    unsigned char state = 0;
    const std::uintptr_t at = block / page * page;
    if (!resident.contains(at) && mincore(reinterpret_cast<void*>(at), page, &state) == 0 && (state & 1)) {
      resident.insert(at);
    }
  }
  EXPECT_LE(resident.size(), live_pages.size() + 2);
  for (char* const block : kept) free_handle_memory(block, kBytes);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(HandleMemory, PoisonsFreedBlocksAndTheBytesAfterEachBlock) {
  auto* const freed = static_cast<char*>(allocate_handle_memory(40));
  auto* const live = static_cast<char*>(allocate_handle_memory(40));
  free_handle_memory(freed, 40);
  EXPECT_TRUE(__asan_address_is_poisoned(freed));
  EXPECT_FALSE(__asan_region_is_poisoned(live, 40));
  EXPECT_TRUE(__asan_address_is_poisoned(live + 40));
  free_handle_memory(live, 40);
}
#endif

TEST(RepeatedLines, AreThinnedAndSummarised) {
  LogThrottle throttle;
  std::vector<ull> logged;
  for (int i = 0; i < 250; ++i) {
    if (const auto count = throttle.tick()) logged.push_back(*count);
  }
  EXPECT_THAT(logged, ElementsAre(1, 2, 3, 120, 240));

  struct Counters {
    int frames;
  };
  SummaryWindow<Counters> window(2000);
  window.at(500).frames += 7;
  EXPECT_FALSE(window.take_if_due(2499));
  const auto summary = window.take_if_due(2600).value();
  EXPECT_EQ(std::pair(summary.frames, summary.elapsed_ms), std::pair(7, 2100ul));
  EXPECT_EQ(window.take_if_due(4600).value().frames, 0);
}

TEST(Environment, SwitchesAreOffOnlyForTheirFewValues) {
  for (const auto& [value, on] : {std::pair{"", false},
                                  {"0", false},
                                  {"false", false},
                                  {"FALSE", false},
                                  {"1", true},
                                  {"yes", true},
                                  {"False", true}}) {
    const ScopedEnv variable("QAVRA_AV_MEDIA_TRACE", value);
    EXPECT_EQ(media_trace_enabled(), on) << value;
  }
  EXPECT_FALSE(media_trace_enabled());
}

TEST(Text, AnOriginHoldsNoSecret) {
  for (const auto& [url, origin] : {std::pair{"https://user:p@ss@host:8443/path?key=1#f", "https://host:8443"},
                                    {"http://host/?a=b@c", "http://host"},
                                    {"https://user:pa?ss@host/a", "unknown"},
                                    {"https://user:pa#ss@host:8443", "unknown"},
                                    {"http://host?a=b@c", "unknown"},
                                    {"https://user:pa/ss@host/a", "https://host"},
                                    {"user:secret@host/?next=http://a@b", "unknown"},
                                    {"host/path", "unknown"},
                                    {"://host", "unknown"},
                                    {"https:///path", "unknown"},
                                    {"https://user@/", "unknown"}}) {
    EXPECT_EQ(url_origin(url), origin);
  }
}

TEST(Files, AFailedWriteIsReportedAndKeepsTheOldContent) {
  const TempDir dir;
  EXPECT_EQ(write_file(dir / "no/such", "x"), QAVRA_ERROR_FILE_OPEN_FAILED);
  EXPECT_EQ(replace_file(dir / "no/such", "x"), QAVRA_ERROR_FILE_OPEN_FAILED);
  ASSERT_EQ(replace_file(dir / "file", "old"), QAVRA_ERROR_OK);

  // A file that does not fit: the limit stands in for a full disk.
  rlimit normal{};
  getrlimit(RLIMIT_FSIZE, &normal);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{3, normal.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const QavraError too_large = replace_file(dir / "file", "larger", Durability::kPowerLoss);
  setrlimit(RLIMIT_FSIZE, &normal);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(too_large, QAVRA_ERROR_FILE_WRITE_FAILED);
  EXPECT_EQ(read_file(dir / "file"), "old");
  EXPECT_THAT(list_directory(dir.path()).value(), ElementsAre(dir / "file"));
}

TEST(Files, AReplacementWritesThroughALinkAndTouchesNothingElseOfTheCallers) {
  const TempDir dir;
  put_file(dir / "real/picture", "old");
  ASSERT_EQ(chmod((dir / "real/picture").c_str(), 0640), 0);
  std::filesystem::create_symlink("real/picture", dir / "link");
  std::filesystem::create_symlink("link", dir / "link-to-link");
  // What a caller may keep beside the target, under the names that a writer might have taken.
  put_file(dir / "real/picture.tmp", "mine");
  put_file(dir / "real/.picture.tmp", "mine too");
  std::filesystem::create_symlink("picture.tmp", dir / "real/.picture.AbCdEf.tmp");

  ASSERT_EQ(replace_file(dir / "link-to-link", "new", Durability::kProcessCrash, AtALink::kFollow), QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(dir / "real/picture"), "new");
  EXPECT_EQ(std::filesystem::status(dir / "real/picture").permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link"), "real/picture");
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link-to-link"), "link");
  EXPECT_EQ(read_file(dir / "real/picture.tmp"), "mine");
  EXPECT_EQ(read_file(dir / "real/.picture.tmp"), "mine too");
  EXPECT_THAT(list_directory(dir / "real").value(), SizeIs(4));

  // A dangling link is written through as well, to a file made as open(2) makes one; links that go round are refused.
  std::filesystem::create_symlink("real/new", dir / "dangling");
  const mode_t umask_before = umask(027);
  const QavraError made = replace_file(dir / "dangling", "made", Durability::kProcessCrash, AtALink::kFollow);
  umask(umask_before);
  ASSERT_EQ(made, QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(dir / "real/new"), "made");
  EXPECT_EQ(std::filesystem::status(dir / "real/new").permissions(), std::filesystem::perms(0640));
  std::filesystem::create_symlink("round", dir / "round");
  EXPECT_EQ(replace_file(dir / "round", "x", Durability::kProcessCrash, AtALink::kFollow),
            QAVRA_ERROR_FILE_OPEN_FAILED);

  // Unless asked to follow, a replacement takes the place of the link itself, wherever it leads, and leaves that alone.
  const mode_t umask_of_caller = umask(022);
  for (const char* link : {"link", "dangling", "round"}) {
    EXPECT_EQ(replace_file(dir / link, link), QAVRA_ERROR_OK) << link;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / link)) << link;
    EXPECT_EQ(read_file(dir / link), link);
    EXPECT_EQ(std::filesystem::status(dir / link).permissions(), std::filesystem::perms(0644)) << link;
  }
  umask(umask_of_caller);
  std::filesystem::create_symlink("real", dir / "to-a-directory");
  EXPECT_EQ(replace_file(dir / "to-a-directory", "x"), QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(dir / "real/picture"), "new");
  EXPECT_EQ(read_file(dir / "real/new"), "made");
  EXPECT_THAT(list_directory(dir / "real").value(), SizeIs(5));
  EXPECT_EQ(std::filesystem::read_symlink(dir / "link-to-link"), "link");
}

TEST(Files, AReplacementRemovesWhatAKilledOneLeftButNotWhatAnotherIsWriting) {
  const TempDir dir;
  put_file(dir / ".file.Kil1ed.qavra-tmp", "left by a writer that was killed");
  put_file(dir / ".file.short.qavra-tmp", "not a name that a writer makes");
  ASSERT_EQ(replace_file(dir / "file", "first"), QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(dir / "file"), "first");
  EXPECT_THAT(list_directory(dir.path()).value(), ElementsAre(dir / ".file.short.qavra-tmp", dir / "file"));

  // Two writers of one target write files of their own, and each puts a whole one in place.
  FileReplacement writing(dir / "file");
  ASSERT_EQ(writing.begin(), QAVRA_ERROR_OK);
  ASSERT_TRUE(writing.file().write("second"));
  EXPECT_EQ(replace_file(dir / "file", "third"), QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(dir / "file"), "third");
  ASSERT_EQ(writing.commit(Durability::kPowerLoss), QAVRA_ERROR_OK);
  EXPECT_EQ(read_file(dir / "file"), "second");
  EXPECT_THAT(list_directory(dir.path()).value(), ElementsAre(dir / ".file.short.qavra-tmp", dir / "file"));
}

TEST(Files, NeitherWritingNorReadingWaitsForTheOtherEndOfAPipe) {
  const TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0666), 0);
  const std::string before = identity_of(dir / "pipe");
  EXPECT_FALSE(File::create(dir / "pipe"));
  EXPECT_FALSE(File::open_for_writing(dir / "pipe", O_APPEND));
  EXPECT_FALSE(File::open_for_reading(dir / "pipe"));
  EXPECT_FALSE(File::open_for_reading(dir / "."));
  EXPECT_EQ(identity_of(dir / "pipe"), before);

  File file = File::create(dir / "file");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file.write("blocking"));
  EXPECT_EQ(fcntl(file.descriptor(), F_GETFL) & O_NONBLOCK, 0);
  File reading = File::open_for_reading(dir / "file");
  ASSERT_TRUE(reading);
  EXPECT_EQ(fcntl(reading.descriptor(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(Files, OnlyARegularFileOrALinkIsReplacedOrRemoved) {
  const TempDir dir;
  for (const std::filesystem::path& entry : make_entries_that_are_not_files(dir.path())) {
    if (std::filesystem::is_symlink(entry)) continue;
    const std::string before = identity_of(entry);
    EXPECT_EQ(replace_file(entry, "new"), QAVRA_ERROR_FILE_OPEN_FAILED) << entry;
    EXPECT_FALSE(remove_file(entry)) << entry;
    EXPECT_EQ(identity_of(entry), before) << entry;
  }
  EXPECT_EQ(read_file(dir / "file"), "a file");
  EXPECT_THAT(list_directory(dir.path()).value(), SizeIs(5));
  EXPECT_TRUE(remove_file(dir / "file"));
  EXPECT_TRUE(remove_file(dir / "file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));

  // A link goes, and what it leads to stays.
  const std::string device = identity_of(dir / "device");
  EXPECT_TRUE(remove_file(dir / "link"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(identity_of(dir / "device"), device);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

TEST(Resolver, AnswersWhatTheSystemKnows) {
  const Resolution numeric = resolve_host("127.0.0.2", AF_UNSPEC, Clock::now());
  ASSERT_EQ(numeric.error, 0);
  ASSERT_EQ(numeric.addresses.size(), 1);
  EXPECT_EQ(numeric.addresses[0].text(), "127.0.0.2");

  const Resolution local = resolve_host("localhost", AF_INET, Clock::now() + 30s);
  ASSERT_EQ(local.error, 0);
  ASSERT_FALSE(local.addresses.empty());
  EXPECT_EQ(local.addresses[0].text(), "127.0.0.1");
  EXPECT_EQ(resolve_host("", AF_UNSPEC, Clock::now() + 30s).addresses.size(), 0);
}

TEST(Resolver, LeavesALookUpThatIsNeverAnsweredAtTheDeadlineAndStartsNoOtherForIt) {
  if (rerun_with_silent_name_server()) return;
  std::vector<std::future<Resolution>> callers;
  const auto start = Clock::now();
  for (int caller = 0; caller < 20; ++caller) {
    callers.push_back(
        std::async(std::launch::async, [] { return resolve_host(kUnansweredName, AF_UNSPEC, Clock::now() + 500ms); }));
  }
  for (auto& caller : callers) {
    const Resolution answer = caller.get();
    EXPECT_TRUE(answer.timed_out);
    EXPECT_EQ(answer.error, EAI_AGAIN);
  }
  EXPECT_LT(Clock::now() - start, 10s);  // Where the resolver itself would give up after 60 s.
  EXPECT_EQ(threads_named("qavra-resolve"), 1);
}

}  // namespace
}  // namespace qavra::test
