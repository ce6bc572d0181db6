// Without libFuzzer, a target runs once on the empty input and once on each
// file it is given, folders read in name order: so its committed corpus,
// reproducers included, is a regression test in every build.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

namespace {

// Each input in a heap block of its exact size, as libFuzzer gives it, so
// that the sanitizer sees a read past its end.
void run(const std::string& bytes) {
  const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size()]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::set<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.insert(entry.path());
      }
    } else {
      files.insert(arg);
    }
  }
  // A corpus that went missing would pass without testing anything.
  if (files.empty()) {
    std::fprintf(stderr, "no inputs given\n");
    return 1;
  }
  run({});
  for (const fs::path& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "can't read %s\n", path.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s\n", path.c_str());
    run(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::fprintf(stderr, "%zu inputs and the empty one ran\n", files.size());
  return 0;
}
