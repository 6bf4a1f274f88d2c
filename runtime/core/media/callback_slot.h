#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qavra::media {

/// Holds a pipeline's observer or sink, and calls it: with no lock held, and on one thread at a time.
///
/// A report is posted under the pipeline's mutex, which fixes its order, and delivered once that is released. A thread
/// that finds another one delivering leaves its reports to that one. So playout never waits for a slow observer, and
/// two callbacks can never wait for each other.
///
/// Whoever delivers keeps the slot's owner alive, for the callback may release it.
class CallbackSlot {
 public:
  /// The application's record of callbacks, borrowed.
  struct Client {
    const void* record = nullptr;
    void* user_data = nullptr;

    template <typename Record>
    const Record& as() const {
      return *static_cast<const Record*>(record);
    }
  };
  using Call = std::function<void(const Client&)>;

  /// Both wait until no other thread is inside the former client.
  void set(const void* record, void* user_data);
  void clear() { set(nullptr, nullptr); }

  bool is_set() const { return record() != nullptr; }
  const void* record() const;
  bool entered_by_this_thread() const;

  void post(Call call);
  /// Makes the posted calls, unless some thread is at that already. Never waits.
  void deliver();
  /// Returns once the posted calls are made and no other thread is inside the client. From inside a callback it makes
  /// them there and then.
  void flush();

  /// Makes one call on this thread, for arguments that are only borrowed. A slot takes either these or posted calls.
  void call_now(const Call& call);

 private:
  void wait_for_turn(std::unique_lock<std::mutex>& lock);
  void make_posted_calls(std::unique_lock<std::mutex>& lock);
  void make_call(std::unique_lock<std::mutex>& lock, const Call& call);
  bool entered_by_another_thread() const;

  mutable std::mutex mutex_;  // A leaf: guards the fields below.
  std::condition_variable returned_;
  Client client_;
  std::deque<Call> posted_;
  std::thread::id caller_;
  std::uint64_t calls_returned_ = 0;
};

}  // namespace qavra::media
