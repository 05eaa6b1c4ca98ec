// Many threads reading tiles of one slide at once get the same bytes as one thread alone,
// while other slides are opened and closed beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "converter/source/scopiora_binding.h"
#include "tests/unit/scopiora/slide_fixture.h"

namespace scopiora_test {
namespace {

// Makes one slide, reads each of its tiles once on a single thread, then lets sixteen threads send
// the same requests through the same handle and counts the answers that differ. The request list
// and the expected bytes are finished before the first thread starts and are only read afterwards,
// so they need no lock. One more thread opens and closes handles of its own on the same file until
// the readers are done. The shared handle is closed only after the threads have been joined.
struct Request {
  float scale;
  int x, y, channel;  // channel 0: colour tile
};

struct ConcurrencyCase {
  const char* name;
  bool fluorescence;
};
void PrintTo(const ConcurrencyCase& c, std::ostream* os) { *os << c.name; }

class ConcurrentReads : public ::testing::TestWithParam<ConcurrencyCase> {};

TEST_P(ConcurrentReads, GiveTheSameBytesAsOneThread) {
  const bool fluorescence = GetParam().fluorescence;
  const std::string path = scratchFolder("slide") + (fluorescence ? "/c.mvxf" : "/c.mvx");
  std::vector<std::string> args{"synth",    path,   "--width",   "1400",
                                "--height", "1000", "--missing", "0.1"};
  if (fluorescence) args.insert(args.end(), {"--channels", "A:0,0,255;B:0,255,0;C:255,0,0"});
  ASSERT_EQ(runMaker(args), 0);

  const auto& api = pyravert::scopiora();
  ASSERT_NE(api.InitImageFileFunc, nullptr) << pyravert::scopioraLoadError();
  pyravert::SlideHandle slide = nullptr;
  ASSERT_TRUE(api.InitImageFileFunc(&slide, path.c_str()));

  // Copies the answer and gives the SDK's buffer back at once, so no thread holds SDK memory
  // between requests. The call's own result is dropped: a request that gives nothing comes out as
  // an empty vector.
  auto fetch = [&](const Request& r) {
    int length = 0;
    unsigned char* data = nullptr;
    if (r.channel > 0)
      api.greyScaleImageFragment(&slide, r.scale, r.x, r.y, r.channel, &data, &length, nullptr,
                                 nullptr, 2, "MVXF");
    else
      api.GetImageStreamFunc(&slide, r.scale, r.x, r.y, &length, &data);
    std::vector<unsigned char> bytes(data, data + length);
    api.DeleteImageDataFunc(data);
    return bytes;
  };

  // Every tile of every level, and one request of each kind that gives nothing.
  std::vector<Request> requests;
  int w = 1400, h = 1000, level = 0;
  // Follows the pyramid by halving until either side fits a 256-pixel tile: 1400 x 1000 has 24
  // tiles, 700 x 500 has 6 and 350 x 250 has 2, so 32 brightfield requests, or 96 with three
  // channels.
  for (;; ++level) {
    const float scale = static_cast<float>(40 * std::ldexp(1.0, -level));
    for (int y = 0; y < h; y += 256)
      for (int x = 0; x < w; x += 256)
        for (int c = fluorescence ? 1 : 0; c <= (fluorescence ? 3 : 0); ++c)
          requests.push_back({scale, x, y, c});
    if (w <= 256 || h <= 256) break;
    w /= 2;
    h /= 2;
  }
  // No level has scale 33, and x 13 in the next request is not a tile origin.
  requests.push_back({33, 0, 0, fluorescence ? 1 : 0});
  requests.push_back({40, 13, 0, fluorescence ? 1 : 0});
  std::vector<std::vector<unsigned char>> expected;
  std::size_t delivered = 0;
  for (const Request& r : requests) {
    expected.push_back(fetch(r));
    if (!expected.back().empty()) ++delivered;
  }
  // Without this, a run in which nearly everything came back empty would still compare equal.
  ASSERT_GT(delivered, requests.size() / 2);

  constexpr int kThreads = 16, kRounds = 3;
  std::atomic<int> mismatches{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < requests.size(); ++i) {
          // Each thread walks the list from its own starting point.
          const std::size_t k = (i + static_cast<std::size_t>(t) * 7) % requests.size();
          if (fetch(requests[k]) != expected[k]) ++mismatches;
        }
    });
  }
  // Meanwhile other handles on the same file come and go.
  std::thread churn([&] {
    while (!stop) {
      pyravert::SlideHandle other = nullptr;
      if (api.InitImageFileFunc(&other, path.c_str())) api.UnInitImageFileFunc(&other);
    }
  });
  for (auto& r : readers) r.join();
  // Set only once the readers are done, so the churn lasts as long as they do; the join below
  // relies on it to return.
  stop = true;
  churn.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_TRUE(api.UnInitImageFileFunc(&slide));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConcurrentReads,
                         ::testing::Values(ConcurrencyCase{"Brightfield", false},
                                           ConcurrencyCase{"Fluorescence", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace scopiora_test
