#include "clients/CatchUpService.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <variant>

#include "clients/ClientConnection.h"
#include "platform/UniqueFd.h"
#include "rawlog/CursorKeeper.h"

namespace tarvex {
namespace {

// How long the stop waits at most for listed clients to acknowledge what they were sent.
constexpr std::chrono::milliseconds kLastCursorPatience{1000};
// How often the listed clients' acknowledged bytes are looked at while they are connected.
constexpr std::chrono::milliseconds kCursorUpdateEvery{100};
// A listed client's socket holds at most this much (the system doubles it for its own
// accounting): what it holds unacknowledged when Tarvex dies is delivered after the
// cursor on disk, and comes again with the next catch-up.
constexpr int kListedSendBuffer = 48 * 1024;
constexpr int kMaxEventsPerWait = 256;

}  // namespace

CatchUpService::CatchUpService(std::function<void(CatchUpReader::Piece)> onPiece, ListedClient::Report report)
    : onPiece_(std::move(onPiece)), report_(std::move(report)) {}

void CatchUpService::Enable(RawLogPositions& positions, CursorKeeper& cursors) {
  positions_ = &positions;
  cursors_ = &cursors;
}

void CatchUpService::StartCursorKeeper() {
  if (cursors_) cursors_->Start();
}

void CatchUpService::StartReader() {
  if (reader_ || !positions_) return;
  reader_ = std::make_unique<CatchUpReader>(*positions_, onPiece_);
}

void CatchUpService::SetList(CatchUpList list) {
  list_ = std::move(list);
  if (!list_.Empty()) StartReader();
}

void CatchUpService::SetTargetsCatchUp(bool catchUp, bool anyTarget) {
  targetsCatchUp_ = catchUp;
  if (anyTarget && catchUp) StartReader();
}

std::optional<std::string> CatchUpService::AddressOf(const ClientConnection& client) const {
  // A target is listed by its name (one connection each); a TLS client by its
  // certificate's name where the list has it, else by its address.
  if (!reader_ || !cursors_) return std::nullopt;
  if (client.IsDialled()) return targetsCatchUp_ ? std::optional<std::string>(client.Ip()) : std::nullopt;
  if (list_.Empty()) return std::nullopt;
  static const std::vector<std::string> kNoNames;
  return list_.ListedAs(client.Ip(), client.Tls() ? client.Tls()->PeerNames() : kNoNames);
}

void CatchUpService::Seat(ClientConnection& client, std::string address) {
  client.LimitSendBuffer(kListedSendBuffer);
  client.listed = std::make_unique<ListedClient>(std::move(address), client, *reader_, *cursors_, report_);
}

void CatchUpService::Start(ClientConnection& client, std::string address, std::uint64_t deliveredEnd,
                           bool endsLine) {
  held_.insert(address);
  Seat(client, std::move(address));
  client.listed->Start(deliveredEnd, endsLine);
}

void CatchUpService::Await(ClientConnection& client, std::string address, std::uint64_t deliveredEnd,
                           bool endsLine) {
  Seat(client, std::move(address));
  client.listed->Wait(deliveredEnd, endsLine);
}

void CatchUpService::Forget(std::uint64_t clientId) {
  if (reader_) reader_->Forget(clientId);
}

int CatchUpService::TimeoutMs(SteadyClock::time_point now) const {
  if (held_.empty()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextCursorUpdate_ - now);
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kCursorUpdateEvery.count()));
}

void CatchUpService::UpdateCursors(const Connections& clients, SteadyClock::time_point now) {
  nextCursorUpdate_ = now + kCursorUpdateEvery;
  // Few: one connection at most per listed address.
  for (const auto& client : clients)
    if (!client->IsFinished() && client->listed) client->listed->UpdateCursor();
}

std::vector<ListedClientSnapshot> CatchUpService::Snapshot(const Connections& clients,
                                                           std::uint64_t deliveredEnd) const {
  std::vector<ListedClientSnapshot> snapshot;
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  for (const std::string& address : list_.Addresses()) {
    ListedClientSnapshot entry;
    entry.address = address;
    for (const auto& client : clients) {
      if (client->IsFinished() || !client->listed || client->listed->Address() != address) continue;
      // A connection that leaves and the one that waits for it both count.
      entry.connected = true;
      entry.backlogBytes =
          entry.backlogBytes.value_or(0) + client->Backlog() + client->listed->PendingCatchUpBytes();
    }
    if (const auto cursor = cursors_ ? cursors_->MovementOf(address) : std::nullopt) {
      const auto* offset = std::get_if<std::uint64_t>(&cursor->point);
      // A cursor of this run tells how much came since; a place in a day file does not.
      if (!entry.connected && offset)
        entry.backlogBytes = deliveredEnd > *offset ? deliveredEnd - *offset : 0;
      const bool hasAll = offset && *offset >= deliveredEnd;
      entry.cursorAgeSeconds =
          hasAll ? 0.0 : static_cast<double>(std::max<std::int64_t>(nowMs - cursor->movedMs, 0)) / 1000.0;
    }
    snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

void CatchUpService::HandOverLastCursors(const Connections& clients) {
  std::vector<ClientConnection*> listed;
  for (const auto& client : clients)
    if (!client->IsFinished() && client->listed) listed.push_back(client.get());
  if (listed.empty()) return;
  // What was sent and not yet acknowledged would still be delivered after the close,
  // uncounted: the hub waits a little for it. No more is sent, so each sending side is
  // shut: the acknowledgement of that end (after all the data) changes the connection's
  // state, which wakes a wait on it, as a reset or a failure does.
  const auto unsettled = [](const ClientConnection* client) {
    const auto acknowledged = client->AcknowledgedTotal();
    return !client->HasFailed() && acknowledged && *acknowledged < client->SentTotal();
  };
  UniqueFd waiter(::epoll_create1(EPOLL_CLOEXEC));
  std::size_t watched = 0;
  for (ClientConnection* client : listed) {
    if (!unsettled(client)) continue;
    client->ShutDownSending();
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLET | EPOLLRDHUP;
    event.data.ptr = client;
    if (waiter.IsOpen() && ::epoll_ctl(waiter.Get(), EPOLL_CTL_ADD, client->Handle(), &event) == 0) ++watched;
  }
  const auto deadline = SteadyClock::now() + kLastCursorPatience;
  std::array<epoll_event, kMaxEventsPerWait> events{};
  while (watched > 0 && std::any_of(listed.begin(), listed.end(), unsettled)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    const int count = ::epoll_wait(waiter.Get(), events.data(), kMaxEventsPerWait, static_cast<int>(left));
    if (count < 0 && errno != EINTR) break;
  }
  waiter.Reset();
  for (ClientConnection* client : listed) {
    // A client that still has bytes unacknowledged (it stopped reading) loses them with a
    // reset instead, and gets them again through its catch-up: exactly once either way.
    client->listed->Depart(ListedClient::End::kInOrder,
                           unsettled(client) ? client->CloseWithReset() : client->AcknowledgedTotal());
  }
}

}  // namespace tarvex
