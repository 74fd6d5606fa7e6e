#include "stream/BackPressure.h"

#include <algorithm>

namespace tarvex {

std::size_t BackPressure::Farthest(SteadyClock::time_point now) const {
  bool someoneKeepsUp = false;
  std::size_t farthestKeepingUp = 0;
  SteadyClock::time_point freshest = SteadyClock::time_point::min();
  for (const Pace& client : clients_) {
    if (client.backlog == 0 || now - client.lastProgress < kStalledAfter) {
      someoneKeepsUp = true;
      farthestKeepingUp = std::max(farthestKeepingUp, client.backlog);
    }
    freshest = std::max(freshest, client.lastProgress);
  }
  if (someoneKeepsUp) return farthestKeepingUp;
  // Nobody keeps up: those that stopped about when the last progress was made are slowed
  // with everyone else; one that stopped well before the others did is stuck.
  std::size_t farthest = 0;
  for (const Pace& client : clients_) {
    if (now - client.lastProgress < kAllStalledPatience && freshest - client.lastProgress < kStalledAfter)
      farthest = std::max(farthest, client.backlog);
  }
  return farthest;
}

}  // namespace tarvex
