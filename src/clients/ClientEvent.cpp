/*
 * Turns a client event into its display line and its report kind, both worked out from the event
 * alone, with no shared state and no required order of calls.
 */
#include "clients/ClientEvent.h"

#include "display/Report.h"
#include "platform/TextFormat.h"

namespace tarvex {
namespace {

constexpr char kNewClient[] = "New client: %s";
constexpr char kClientGone[] = "Client %s disconnected";
// The placeholders must match what ClientEventText passes: the address as a C string, then an int.
// The hub divides the backlog by 1024 and rounds down, so 1536 unread bytes read as 1 KB.
constexpr char kClientDropped[] = "Client %s dropped: %d KB not read";
constexpr char kClientDroppedForMemory[] = "Client %s dropped: %d KB not read, out of memory";
constexpr char kClientRefused[] = "Client %s refused";
constexpr char kClientRefusedBecause[] = "Client %s refused: %s";

}  // namespace

std::string ClientEventText(const ClientEvent& event) {
  const char* const address = event.address.c_str();
  switch (event.kind) {
    case ClientEventKind::kArrived:
      return FormatText(kNewClient, address);
    case ClientEventKind::kLeft:
      return FormatText(kClientGone, address);
    case ClientEventKind::kDropped:
      return FormatText(kClientDropped, address, event.unreadKilobytes);
    case ClientEventKind::kDroppedForMemory:
      return FormatText(kClientDroppedForMemory, address, event.unreadKilobytes);
    case ClientEventKind::kRefused:
      // Without this choice a refusal by the allow list alone, whose reason is empty, would end in
      // a dangling colon.
      if (!event.reason.empty()) return FormatText(kClientRefusedBecause, address, event.reason.c_str());
      return FormatText(kClientRefused, address);
  }
  // Reached only by a kind outside the enumerators, since each of them returns above.
  return {};
}

ReportKind ClientEventReportKind(const ClientEvent& event) {
  // Refusals stay ordinary messages, even those with a reason.
  const bool dropped =
      event.kind == ClientEventKind::kDropped || event.kind == ClientEventKind::kDroppedForMemory;
  return dropped ? ReportKind::kError : ReportKind::kMessage;
}

}  // namespace tarvex
