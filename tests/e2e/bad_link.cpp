/*
 * Joins two network namespaces by copying packets in user space between two TUN devices, adding
 * delay, random loss and blocking. One thread per direction keeps its own queue, while the
 * blocking switches and the loss count are shared atomics. Setup must finish before the threads
 * start, and they must end before the devices close.
 */
#include "e2e/bad_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <system_error>

namespace qavra::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kOneWayDelay = 20ms;
constexpr double kLoss = 0.01;

int make_device(const char* name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  // Without IFF_NO_PI four extra bytes would precede the IP header that is_blocked() reads at
  // offset 0.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  const int device = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (device < 0 || ioctl(device, TUNSETIFF, &request) != 0) {
    throw std::system_error(errno, std::generic_category(), "/dev/net/tun");
  }
  return device;
}

void configure(Command where, const std::string& script) {
  where.insert(where.end(), {"sh", "-ec", "PATH=$PATH:/usr/sbin; " + script});
  output_of(where);
}

std::string add_address(const std::string& device, const std::string& address) {
  return "ip address add " + address + "/24 dev " + device + "; ip link set " + device + " up; ";
}

}  // namespace

BadLink::BadLink()
    : far_namespace_({"unshare", "-n", "sh", "-c", "echo made; exec cat"}),
      near_device_(make_device("near")),
      far_device_(make_device("far")) {
  // The line arrives after unshare has acted, so the process id now leads to the new namespace;
  // `cat` then keeps it alive.
  far_namespace_.read_line().value();
  configure({}, add_address("near", kNearAddress) + add_address("near", kServerAddress) + "ip link set far netns " +
                    std::to_string(far_namespace_.id()));
  // Moving a device to another namespace drops its addresses, so the far one is set up after the
  // move.
  configure(far_end(), add_address("far", kFarAddress));
  directions_.emplace_back([this](std::stop_token stop) { carry(stop, near_device_, far_device_); });
  directions_.emplace_back([this](std::stop_token stop) { carry(stop, far_device_, near_device_); });
}

BadLink::~BadLink() {
  // Stops and joins both threads, which use the descriptors closed next.
  directions_.clear();
  close(near_device_);
  close(far_device_);
}

Command BadLink::far_end() const {
  return {"nsenter", "-n",
          "-t",      std::to_string(far_namespace_.id()),
          "env",     std::string("QXRTC_BIND_ADDRESS=") + kFarAddress};
}

void BadLink::carry(std::stop_token stop, int from, int to) {
  std::mt19937 random(from);
  std::bernoulli_distribution is_lost(kLoss);
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> in_flight;
  while (!stop.stop_requested()) {
    pollfd readable{from, POLLIN};
    // The short timeout lets due packets leave and a stop be noticed even when nothing arrives.
    poll(&readable, 1, /*timeout_ms=*/1);

    std::uint8_t packet[2048];
    for (ssize_t size; (size = read(from, packet, sizeof packet)) > 0;) {
      if (is_blocked({packet, packet + size})) continue;
      if (is_lost(random)) {
        ++packets_lost_;
      } else {
        // The delay is constant, so the queue stays sorted by due time and its front is due first.
        in_flight.emplace_back(Clock::now() + kOneWayDelay, std::vector(packet, packet + size));
      }
    }
    for (; !in_flight.empty() && in_flight.front().first <= Clock::now(); in_flight.pop_front()) {
      const auto& due = in_flight.front().second;
      if (write(to, due.data(), due.size()) < 0) ++packets_lost_;
    }
  }
}

bool BadLink::is_blocked(std::span<const std::uint8_t> packet) const {
  // Zeroed first, so a packet shorter than the header leaves the missing fields as 0.
  iphdr header{};
  std::memcpy(&header, packet.data(), std::min(packet.size(), sizeof header));
  const in_addr_t server = inet_addr(kServerAddress);
  return blackout_ || (direct_path_blocked_ && header.saddr != server && header.daddr != server);
}

}  // namespace qavra::test
