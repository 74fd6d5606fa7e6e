// Who holds the PBX reader back: clients that keep taking bytes, by how far they are
// behind; never a client that stopped while the others went on, however far behind it is;
// on a busy machine where nobody progresses for a moment, those that kept pace, for a while.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/BackPressure.h"

namespace tarvex {
namespace {

using Ms = std::chrono::milliseconds;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Client {
  std::size_t backlog;
  int idleMs;  // since its last progress
};

TEST(BackPressureTest, TheFarthestOfThoseThatKeepPaceHoldsAndAStuckOneNever) {
  struct Case {
    std::string what;
    std::vector<Client> clients;
    std::size_t holds;
  };
  const Case cases[] = {
      {"no clients", {}, 0},
      {"a reader that keeps up", {{2 * kMiB, 5}}, 2 * kMiB},
      {"a reader with nothing queued", {{0, 5000}}, 0},
      {"a stuck client beside a reader with nothing queued", {{0, 3000}, {60 * kMiB, 1000}}, 0},
      {"a stuck client beside a progressing reader", {{1 * kMiB, 3}, {60 * kMiB, 1000}}, 1 * kMiB},
      // The readers paused together for a moment (a busy machine): the one that had stopped
      // long before them holds nobody, the readers hold for their own backlog.
      {"a stuck client beside readers that paused",
       {{1 * kMiB, 40}, {2 * kMiB, 45}, {60 * kMiB, 900}},
       2 * kMiB},
      {"slow but progressing beside a fast reader", {{0, 1}, {8 * kMiB, 10}}, 8 * kMiB},
      {"slow but progressing beside a stuck client", {{8 * kMiB, 10}, {60 * kMiB, 500}}, 8 * kMiB},
      {"everyone slowed at once", {{8 * kMiB, 100}, {6 * kMiB, 110}}, 8 * kMiB},
      {"everyone slowed past the patience", {{8 * kMiB, 2500}, {6 * kMiB, 2510}}, 0},
      {"the only client, stopped a moment ago", {{30 * kMiB, 300}}, 30 * kMiB},
  };
  const auto now = BackPressure::SteadyClock::now();
  BackPressure rule;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rule.Clear();
    for (const Client& client : c.clients) rule.Add(client.backlog, now - Ms(client.idleMs));
    EXPECT_EQ(rule.Farthest(now), c.holds);
  }
}

}  // namespace
}  // namespace tarvex
