#include "peer/sctp_stack.h"

#include <usrsctp.h>

#include <cstring>

#ifdef __x86_64__
#include <nmmintrin.h>
#endif

#include "base/immortal.h"
#include "peer/ack_merger.h"

namespace qavra::rtc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The shortest timer, that of a delayed acknowledgement. Waking up is most of what a quiet connection costs.
constexpr milliseconds kTick{20};
constexpr milliseconds kCleanUpTime{500};
// As many as TCP sends at once (RFC 6928).
constexpr std::uint32_t kBurstPackets = 10;
static_assert(kBurstPackets > AckMerger::kMostPacketsPerAck);

#ifdef __x86_64__
[[gnu::target("sse4.2")]] std::uint32_t crc32c_in_hardware(const std::uint8_t* data, std::size_t size) {
  std::uint64_t words = ~std::uint32_t{0};
  for (std::uint64_t word; size >= sizeof word; data += sizeof word, size -= sizeof word) {
    std::memcpy(&word, data, sizeof word);
    words = _mm_crc32_u64(words, word);
  }
  auto crc = static_cast<std::uint32_t>(words);
  while (size-- > 0) crc = _mm_crc32_u8(crc, *data++);
  return ~crc;
}
#endif

std::uint32_t crc32c(void* packet, std::size_t size) {
#ifdef __x86_64__
  if (__builtin_cpu_supports("sse4.2")) return crc32c_in_hardware(static_cast<const std::uint8_t*>(packet), size);
#endif
  return usrsctp_crc32c(packet, size);
}

}  // namespace

SctpStack::SctpStack() {
  usrsctp_init_nothreads(
      0,
      [](void* address, void* packet, std::size_t size, std::uint8_t, std::uint8_t) {
        auto& endpoints = immortal<SctpStack>().endpoints_;
        if (const auto found = endpoints.find(address); found != endpoints.end()) {
          static_cast<sctp_common_header*>(packet)->crc32c = crc32c(packet, size);
          found->second.send({static_cast<const std::uint8_t*>(packet), size});
        }
        return 0;
      },
      nullptr);
  // Peers expect the checksum, which usrsctp is slow to compute. What arrives has passed DTLS's stronger check.
  usrsctp_enable_crc32c_offload();
  // A merged acknowledgement must count, and make room, for all the packets that it stands for.
  usrsctp_sysctl_set_sctp_L2_abc_variable(AckMerger::kMostPacketsPerAck);
  usrsctp_sysctl_set_sctp_max_burst_default(kBurstPackets);
  // Neither has a meaning inside DTLS.
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auth_enable(0);
}

void* SctpStack::attach(Endpoint endpoint) {
  if (endpoints_.empty()) {
    last_tick_ = steady_clock::now();
    ticker_.every(kTick, [this] { tick(); });
  }
  void* address = reinterpret_cast<void*>(++last_address_);
  endpoints_.emplace(address, std::move(endpoint));
  usrsctp_register_address(address);
  return address;
}

void SctpStack::detach(void* address) {
  usrsctp_deregister_address(address);
  endpoints_.erase(address);
  // One last tick frees what closed sockets left to a timer; an idle process then sleeps.
  if (endpoints_.empty()) ticker_.after(kCleanUpTime, [this] { tick(); });
}

void SctpStack::tick() {
  const auto elapsed = std::chrono::floor<milliseconds>(steady_clock::now() - last_tick_);
  last_tick_ += elapsed;
  usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
  for (auto& [address, endpoint] : endpoints_) endpoint.on_tick();
}

}  // namespace qavra::rtc
