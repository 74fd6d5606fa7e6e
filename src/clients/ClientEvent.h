#pragma once
// What the client hub tells about one client's connection: its arrival, its departure,
// its drop or its refusal, as a value. The hub hands these to the core, which paces them
// (a flood of connections costs a few lines); the line a person reads is made from the
// value once, where it is shown or logged (ClientEventText).
//
// Threads: a value type; any thread.

#include <string>

#include "display/Report.h"

namespace tarvex {

enum class ClientEventKind {
  kArrived,           // a connection was taken on and is counted
  kLeft,              // it ended its connection, or the connection broke
  kDropped,           // dropped: it fell too far behind
  kDroppedForMemory,  // dropped: the memory for what it was sent ran out
  kRefused,           // the allow list does not let it in (at its arrival, or any longer)
};

struct ClientEvent {
  ClientEventKind kind = ClientEventKind::kArrived;
  // As the accept gave it, or the send target's name for a connection the hub dialled.
  std::string address;
  // A drop's unread bytes, in whole KiB.
  int unreadKilobytes = 0;
  // Why a refusal was made beyond the allow list ("it showed no certificate"); "" for none.
  std::string reason{};

  bool operator==(const ClientEvent&) const = default;
};

// The line that tells the event: "New client: 10.0.0.1", "Client 10.0.0.1 disconnected",
// "Client 10.0.0.1 dropped: 512 KB not read", "Client 10.0.0.1 refused", "Client 10.0.0.1
// refused: it showed no certificate".
std::string ClientEventText(const ClientEvent& event);
// The report kind (display/Report.h) the line is shown with: a drop is an error.
ReportKind ClientEventReportKind(const ClientEvent& event);

}  // namespace tarvex
