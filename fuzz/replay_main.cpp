// Replays a fuzz target's seed corpus as an ordinary test: feeds every file of
// the directories (or the files) named on the command line to
// LLVMFuzzerTestOneInput, each in a heap buffer of exactly its size so that
// the sanitizers see any read past its end. Fails when a named directory is
// missing or holds no input; a crash of the target fails the test by itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool ReadInput(const std::filesystem::path& path, std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool RunOne(const std::filesystem::path& path) {
  std::vector<char> bytes;
  if (!ReadInput(path, bytes)) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  // An exact-size copy: a vector's spare capacity would hide an over-read.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  size_t replayed = 0;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      if (files.empty()) {
        std::fprintf(stderr, "replay: no input in %s\n", argv[i]);
        status = 1;
      }
      for (const auto& file : files) {
        if (RunOne(file)) ++replayed; else status = 1;
      }
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      if (RunOne(arg)) ++replayed; else status = 1;
    } else {
      std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
      status = 1;
    }
  }
  std::printf("replay: %zu inputs replayed\n", replayed);
  return status;
}
