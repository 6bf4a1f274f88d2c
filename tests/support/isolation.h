#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"

namespace qavra::test {

/// Runs the current test again, in a network namespace that has nothing but loopback:
///
///   if (rerun_without_network()) return;
///
/// In that second run it does nothing, and gives false.
inline bool rerun_without_network() {
  if (std::getenv("QAVRA_TEST_ISOLATED")) return false;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  const RunResult result =
      run({"unshare", "-rn", "sh", "-c", R"(PATH=$PATH:/usr/sbin; ip link set lo up && exec "$0" "$1")",
           std::filesystem::read_symlink("/proc/self/exe"),
           std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
          {{"QAVRA_TEST_ISOLATED", "1"}});
  EXPECT_EQ(result.status, 0) << result.output;
  return true;
}

/// A name that only the name server knows, and so one that a silent name server never answers.
inline constexpr char kUnansweredName[] = "peers.unanswered.test";

/// Runs the current test again, in network and mount namespaces whose name server, on 127.0.0.1, never answers: it
/// takes the queries and holds them, as one behind a dead link does. The resolver waits as its configuration says,
/// 20 s three times over:
///
///   if (rerun_with_silent_name_server()) return;
///
/// In that second run it does nothing, and gives false.
inline bool rerun_with_silent_name_server() {
  if (std::getenv("QAVRA_TEST_ISOLATED")) return false;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path conf =
      std::filesystem::temp_directory_path() / ("qavra-resolv-" + std::to_string(getpid()) + ".conf");
  { std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:20 attempts:3\n"; }
  // The socket is bound, and kept open by the test itself, so that no query is refused.
  constexpr char kSilentServer[] = R"(import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
s.set_inheritable(True)
os.execv(sys.argv[1], sys.argv[1:]))";
  const RunResult result = run(
      {"unshare", "-rnm", "sh", "-c",
       R"(PATH=$PATH:/usr/sbin; ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec python3 -c "$1" "$2" "$3")",
       conf, kSilentServer, std::filesystem::read_symlink("/proc/self/exe"),
       std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
      {{"QAVRA_TEST_ISOLATED", "1"}});
  std::filesystem::remove(conf);
  EXPECT_EQ(result.status, 0) << result.output;
  return true;
}

/// Two network namespaces of their own, joined by a veth pair and with nothing else but loopback: the way out of many
/// a container. Their names and the pair's carry the process id, so that parallel runs do not meet.
class VethLink {
 public:
  static constexpr char kNearAddress[] = "10.201.0.1";
  static constexpr char kFarAddress[] = "10.201.0.2";

  /// Runs the current test again in the near namespace:
  ///
  ///   if (VethLink::rerun_at_near_end()) return;
  ///
  /// In that second run it does nothing, and gives false.
  static bool rerun_at_near_end() {
    if (std::getenv(kFarVariable)) return false;
    const VethLink link;
    const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
    const RunResult result = run({"ip", "netns", "exec", link.near_, std::filesystem::read_symlink("/proc/self/exe"),
                                  std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name()},
                                 {{kFarVariable, link.far_}});
    EXPECT_EQ(result.status, 0) << result.output;
    return true;
  }

  /// In the second run: what to put before a command to run it in the far namespace.
  static Command far_end() { return {"ip", "netns", "exec", std::getenv(kFarVariable)}; }

 private:
  static constexpr char kFarVariable[] = "QAVRA_TEST_FAR_NAMESPACE";

  VethLink() {
    const std::string script = "ip netns add " + near_ + "; ip netns add " + far_ + "; ip link add " + near_device_ +
                               " netns " + near_ + " type veth peer name " + far_device_ + " netns " + far_ + "; " +
                               configure(near_, near_device_, kNearAddress) + configure(far_, far_device_, kFarAddress);
    output_of({"sh", "-ec", "PATH=$PATH:/usr/sbin; " + script});
    // The second end of a new pair has no carrier for a moment, and nothing crosses until both have one.
    const auto has_carrier = [](const std::string& where, const std::string& device) {
      return output_of({"ip", "-n", where, "-o", "link", "show", "dev", device}).find("LOWER_UP") != std::string::npos;
    };
    EXPECT_TRUE(wait_until([&] { return has_carrier(near_, near_device_) && has_carrier(far_, far_device_); }));
  }

  ~VethLink() {
    for (const std::string& name : {near_, far_}) run({"ip", "netns", "delete", name});
  }

  static std::string configure(const std::string& where, const std::string& device, const char* address) {
    return "ip -n " + where + " address add " + address + "/24 dev " + device + "; ip -n " + where + " link set " +
           device + " up; ip -n " + where + " link set lo up; ";
  }

  const std::string id_ = std::to_string(getpid());
  const std::string near_ = "qavra-near-" + id_;
  const std::string far_ = "qavra-far-" + id_;
  const std::string near_device_ = "veth" + id_ + "n";
  const std::string far_device_ = "veth" + id_ + "f";
};

}  // namespace qavra::test
