// set_digest_bench FILE [--threads N] [--rounds R] [--read-kib K]
//
// Digests FILE as a DICOM set's seed does (64 MiB chunks on up to N threads, then the chunk
// digests in order) R times and prints the fastest round's wall time, its rate and the digest.
// N defaults to the usable cores, R to 1, K (each thread's read buffer) to the seed's own. The
// page cache is as the caller left it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "converter/source/set_digest.h"
#include "platform/system.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: set_digest_bench FILE [--threads N] [--rounds R] [--read-kib K]\n");
  return 2;
}

// A whole positive number, or 0 when the text is not one.
int positive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (*text != '\0' && *end == '\0' && value > 0 && value <= 1 << 16) ? static_cast<int>(value)
                                                                          : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string file = argv[1];
  int threads = pyravert::platform::usableCores();
  int rounds = 1;
  pyravert::SetDigestGeometry geometry;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const int value = positive(argv[i + 1]);
    if (value == 0) return usage();
    if (std::strcmp(argv[i], "--threads") == 0)
      threads = value;
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = value;
    else if (std::strcmp(argv[i], "--read-kib") == 0)
      geometry.readBytes = int64_t{value} << 10;
    else
      return usage();
  }
  double best = 0;
  std::string hex;
  int64_t size = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    if (!pyravert::slideContentDigest(file, threads, geometry, &hex, &size, &error)) {
      std::fprintf(stderr, "set_digest_bench: %s\n", error.c_str());
      return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (round == 0 || seconds < best) best = seconds;
  }
  std::printf(
      "%s: %lld bytes, %d threads, %lld KiB reads, fastest of %d: wall %.3f s, %.2f GB/s, "
      "digest %s\n",
      file.c_str(), static_cast<long long>(size), threads,
      static_cast<long long>(geometry.readBytes >> 10), rounds, best,
      best > 0 ? static_cast<double>(size) / best / 1e9 : 0.0, hex.c_str());
  return 0;
}
