/*
 * Installs the build, moves the installation and uses it from its new place. The example is built
 * through pkg-config and through CMake, and each program calls a listening qavra-call by way of a
 * local cloud fixture. The README must also quote the example's source.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "support/cloud_fixture.h"

namespace qavra::test {
namespace {

using testing::HasSubstr;

constexpr char kExample[] = QAVRA_TESTS_DIR "/../examples/minimal";

/// An installation that was moved after it was made.
class Installed : public testing::Test {
 protected:
  Installed() {
    output_of({QAVRA_CMAKE, "--install", QAVRA_BUILD_DIR, "--prefix", directory_ / "first"});
    // After this nothing is left at the install prefix, so a path to it that was written into an
    // installed file leads nowhere.
    std::filesystem::rename(directory_ / "first", prefix_);
  }

  std::string build_with_cmake() const {
    const std::string build = directory_ / "build";
    output_of({QAVRA_CMAKE, "-S", kExample, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix_});
    output_of({QAVRA_CMAKE, "--build", build});
    return build + "/minimal";
  }

  std::string build_with_pkg_config() const {
    // sh -c hands the arguments after the script over as $0 and $1, here the example's folder and
    // the program to write. The rpath lets the program find the libraries when it runs.
    constexpr char kCompile[] = R"(cc -std=c99 -pedantic -Wall -Wextra -Werror "$0/minimal.c" -o "$1" \
        $(pkg-config --cflags --libs qavra) -Wl,-rpath,$(pkg-config --variable=libdir qavra))";
    const std::string program = directory_ / "minimal";
    // PKG_CONFIG_LIBDIR replaces the default search path, so a qavra installed on the system is
    // not picked up instead.
    output_of({"sh", "-c", kCompile, kExample, program}, {{"PKG_CONFIG_LIBDIR", lib_ + "/pkgconfig"}});
    return program;
  }

  const TempDir directory_;
  // Members are initialized in the order of declaration, so directory_ must stay before prefix_,
  // and prefix_ before lib_.
  const std::string prefix_ = directory_ / "moved";
  const std::string lib_ = prefix_ + "/" QAVRA_INSTALL_LIBDIR;
};

TEST_F(Installed, TheExampleBuiltEitherWayReceivesVideoThroughTheMovedLibraries) {
  const CloudFixture cloud;
  const Environment environment{{"QAVRA_CA_FILE", cloud.ca_file()},
                                {"QAVRA_DEVICE_SECRET", CloudFixture::secret()},
                                {"QAVRA_TOKEN", CloudFixture::kToken}};

  for (const std::string& program : {build_with_pkg_config(), build_with_cmake()}) {
    SCOPED_TRACE(program);
    Process device(
        {prefix_ + "/bin/qavra-call", "listen", CloudFixture::kDevice, "--endpoint", cloud.endpoint(), "--no-devices"},
        environment);
    // The device has to be listening before the example calls it.
    ASSERT_TRUE(device.read_line_with("Waiting for calls"));
    // Without stdbuf, output that does not go to a terminal is held back in a block, and the line
    // would not arrive while the program waits.
    Process minimal({"stdbuf", "-oL", program, cloud.endpoint(), CloudFixture::kDevice}, environment);
    ASSERT_EQ(minimal.read_line(), "picture 640x360");

    for (const Process* process : {&device, &minimal}) {
      // Read while both processes still run, as the maps are gone once they exit.
      const std::string mapped = read_file("/proc/" + std::to_string(process->id()) + "/maps");
      EXPECT_THAT(mapped, HasSubstr(lib_ + "/libqavra.so"));
      EXPECT_THAT(mapped, HasSubstr(lib_ + "/libqxrtc.so"));
    }
    minimal.write_line("");
    EXPECT_TRUE(minimal.read_line_with("hung up"));
    EXPECT_EQ(minimal.wait(), 0);
  }

  EXPECT_EQ(run({prefix_ + "/bin/qavra-cloud", "init", directory_ / "cloud"}).status, 0);
  EXPECT_EQ(run({prefix_ + "/bin/qavra-logcat", "--help"}).status, 0);
}

TEST(Readme, QuotesThatExampleWhole) {
  EXPECT_THAT(read_file(QAVRA_TESTS_DIR "/../README.md"), HasSubstr(read_file(kExample + std::string("/minimal.c"))));
}

}  // namespace
}  // namespace qavra::test
