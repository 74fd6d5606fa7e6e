#pragma once
// The client hub's side of catch-up: which connections are listed (an accepted one by
// its address in the CatchUpList, a dialled one by its send target's name), the raw log
// reader that serves them, made when the first address is listed, the pace at which their
// cursors are told to the cursor keeper, and their last cursors at the stop. Each listed
// connection gets a ListedClient, which does its own catch-up; one address holds at most
// one listed connection at a time.
//
// Threads: Enable and StartCursorKeeper on the main thread (before the hub's loop runs,
// or as it changes its lists); everything else on the hub's loop thread (the main thread
// while the loop does not run). The reader's pieces come on its own thread to onPiece.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clients/CatchUpList.h"
#include "clients/ListedClient.h"
#include "rawlog/CatchUpReader.h"

namespace tarvex {

class ClientConnection;
class CursorKeeper;
class RawLogPositions;

// One catch-up client of the list ([Clients] CatchUpClients), connected or not.
struct ListedClientSnapshot {
  std::string address;  // canonical, as the list names it
  bool connected = false;
  // What it has yet to get: from the raw log and queued for its connection (while
  // connected), or what came since its cursor (a cursor of this run); none when unknown.
  std::optional<std::uint64_t> backlogBytes;
  // Seconds since its cursor last moved while it is behind, 0 while it has every byte;
  // none without a cursor.
  std::optional<double> cursorAgeSeconds;
};

class CatchUpService {
 public:
  using Connections = std::vector<std::unique_ptr<ClientConnection>>;
  using SteadyClock = std::chrono::steady_clock;

  // onPiece: hands a piece the reader read to the hub's loop (on the reader's thread,
  // never waiting). report: the lines of listed clients, which the hub tells as its own.
  CatchUpService(std::function<void(CatchUpReader::Piece)> onPiece, ListedClient::Report report);
  CatchUpService(const CatchUpService&) = delete;
  CatchUpService& operator=(const CatchUpService&) = delete;

  // Where the stream's bytes went in the raw log, and how far each listed address has
  // it; neither owned, both outlive this. Until then nothing is listed.
  void Enable(RawLogPositions& positions, CursorKeeper& cursors);
  bool Enabled() const { return positions_ && cursors_; }
  // The keeper's thread runs from the first listed address on.
  void StartCursorKeeper();

  // The addresses that catch up; applies to connections taken from now on.
  void SetList(CatchUpList list);
  const CatchUpList& List() const { return list_; }
  // Whether dialled targets are listed clients under their names.
  void SetTargetsCatchUp(bool catchUp, bool anyTarget);

  // The address under which the connection catches up, or none when it gets the live
  // stream only.
  std::optional<std::string> AddressOf(const ClientConnection& client) const;
  // Whether a connection holds the address.
  bool IsHeld(const std::string& address) const { return held_.contains(address); }
  // The address's first connection: catches up from its cursor, or starts live.
  void Start(ClientConnection& client, std::string address, std::uint64_t deliveredEnd, bool endsLine);
  // A connection that came while the address's previous one still leaves: it holds the
  // live stream until that one ended, then starts from the cursor it left.
  void Await(ClientConnection& client, std::string address, std::uint64_t deliveredEnd, bool endsLine);
  // No connection holds the address any more.
  void Release(const std::string& address) { held_.erase(address); }
  // The reader has nothing more to read for this connection.
  void Forget(std::uint64_t clientId);

  // Whether the listed connections' cursors are to be looked at now, and how long the
  // loop may wait until they are (-1: no limit while none is connected).
  bool CursorsDue(SteadyClock::time_point now) const { return !held_.empty() && now >= nextCursorUpdate_; }
  int TimeoutMs(SteadyClock::time_point now) const;
  // Tells the cursor keeper how far the listed connections' TCP stacks acknowledged.
  void UpdateCursors(const Connections& clients, SteadyClock::time_point now);
  // Each address of the list, in its order, as the status tells it. deliveredEnd: the
  // stream offset after the last chunk handed to the clients.
  std::vector<ListedClientSnapshot> Snapshot(const Connections& clients, std::uint64_t deliveredEnd) const;
  // At the stop (after the loop ended): each listed connection's last cursor, exact
  // whether it keeps reading or not. Their sending sides are shut, and it waits, up to a
  // second, for the events that say each one's data and end were acknowledged (or that
  // it failed).
  static void HandOverLastCursors(const Connections& clients);
  // Stops and joins the reader's thread (at the hub's stop: no piece comes after it).
  void StopReader() { reader_.reset(); }

 private:
  // Made when the first address is listed; its thread runs from then on.
  void StartReader();
  void Seat(ClientConnection& client, std::string address);

  std::function<void(CatchUpReader::Piece)> onPiece_;
  const ListedClient::Report report_;
  RawLogPositions* positions_ = nullptr;  // set by Enable
  CursorKeeper* cursors_ = nullptr;       // set by Enable
  CatchUpList list_;
  bool targetsCatchUp_ = false;
  std::unordered_set<std::string> held_;  // addresses with a listed connection
  SteadyClock::time_point nextCursorUpdate_{};
  // Last member: its thread hands pieces on, so it goes first.
  std::unique_ptr<CatchUpReader> reader_;
};

}  // namespace tarvex
