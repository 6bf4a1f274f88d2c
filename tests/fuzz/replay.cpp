// Usage: fuzzer --target=NAME FILE...
// Stands in for libFuzzer where the compiler has none: runs the target once on each file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/files.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  constexpr int kFirstFile = 2;
  LLVMFuzzerInitialize(&argc, &argv);
  for (int i = kFirstFile; i < argc; ++i) {
    std::fprintf(stderr, "Running %s\n", argv[i]);
    const std::string bytes = qavra::test::read_file(argv[i]);
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());  // So that ASan sees a read beyond it.
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
  }
  return argc > kFirstFile ? EXIT_SUCCESS : EXIT_FAILURE;
}
