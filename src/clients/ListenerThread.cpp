#include "clients/ListenerThread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "clients/TCPThread.h"
#include "platform/MainThread.h"

namespace tarvex {
namespace {

constexpr char rsacceptsrequestat[] = "Accepts request at: %s:%d";
constexpr char rsnewclient[] = "New client: %s";
constexpr char rsclientout[] = "Client %s disconnected";

constexpr int kPassMs = 100;

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

TListenerThread::TListenerThread(MainThread& mainThread, bool createSuspended) : mainThread_(mainThread) {
  if (!createSuspended) Start();
}

TListenerThread::~TListenerThread() {
  destroying_.store(true, std::memory_order_release);
  // The owner normally stopped and awaited the accept loop already.
  Terminate();
  mainThread_.WaitFor(*this);

  // Every listed sender is asked to stop before any is awaited, so their stops overlap
  // instead of following one another.
  std::vector<std::unique_ptr<TTCPThread>> listed;
  {
    std::lock_guard<std::mutex> lock(ClientsLock);
    for (Client& client : Clients) listed.push_back(std::move(client.sender));
    Clients.clear();
  }
  for (auto& sender : listed) {
    sender->Terminate();
    sender->ReleaseBlockedSend();
  }
  for (auto& sender : listed) mainThread_.WaitFor(*sender);
  listed.clear();
  // Senders that left while the list was emptied are among these.
  std::vector<std::unique_ptr<TTCPThread>> departed;
  {
    std::lock_guard<std::mutex> lock(ClientsLock);
    departed.swap(departed_);
  }
  for (auto& sender : departed) {
    sender->Terminate();
    mainThread_.WaitFor(*sender);
  }
  departed.clear();
  ListenSocket.Close();
}

void TListenerThread::StartListening(const std::string& address, int32_t port) {
  {
    std::unique_lock<std::mutex> lock(listenMutex_);
    replacing_ = true;
    listenIdle_.wait(lock, [this] { return !listenInUse_; });
  }
  auto handBack = [this] {
    std::lock_guard<std::mutex> lock(listenMutex_);
    replacing_ = false;
  };

  ListenSocket.Close();
  // The default serves only the address that the host name resolves to.
  const std::string host = address.empty() ? TcpBlockSocket::LocalName() : address;
  if (!ListenSocket.Bind(host, std::to_string(port))) {
    const std::string text = ListenSocket.LastErrorDesc();
    // No socket is open now, so the accept loop accepts nothing until a later call succeeds.
    handBack();
    throw std::runtime_error(text);
  }
  ListenSocket.Listen();  // the outcome does not change what is reported
  const std::string report =
      Format(rsacceptsrequestat, ListenSocket.LocalIP().c_str(), ListenSocket.LocalPort());
  handBack();
  Report(ikMessage, report);
}

void TListenerThread::SendToAll(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(ClientsLock);
  for (auto& client : Clients) client.sender->AddData(bytes);
}

int TListenerThread::ClientCount() const {
  std::lock_guard<std::mutex> lock(ClientsLock);
  return static_cast<int>(Clients.size());
}

void TListenerThread::Execute() {
  while (!Terminated()) {
    ReapDeparted();
    bool useSocket = false;
    {
      std::lock_guard<std::mutex> lock(listenMutex_);
      if (!replacing_ && ListenSocket.HandleValid()) useSocket = listenInUse_ = true;
    }
    if (!useSocket) {
      Sleep(kPassMs);
      continue;
    }
    int handle = -1;
    std::string ip;
    if (ListenSocket.CanRead(kPassMs)) {
      handle = ListenSocket.Accept();
      ip = ListenSocket.RemoteIP();
    }
    {
      std::lock_guard<std::mutex> lock(listenMutex_);
      listenInUse_ = false;
    }
    listenIdle_.notify_all();
    // A failed accept gets no sender and no report.
    if (handle < 0) continue;
    if (!AddClient(handle, ip)) break;
  }
}

bool TListenerThread::AddClient(int handle, const std::string& ip) {
  auto sender = std::make_unique<TTCPThread>(true, handle);
  TTCPThread* const added = sender.get();
  added->OnDisconnect = [this](TTCPThread& departing) { ClientDisconnected(departing); };
  {
    std::lock_guard<std::mutex> lock(ClientsLock);
    Clients.push_back({std::move(sender), ip});
    announcing_ = added;
  }
  try {
    added->Start();
  } catch (const std::system_error&) {
    // No thread for this client: its connection is closed and no more clients are accepted.
    std::unique_ptr<TTCPThread> refused;
    {
      std::lock_guard<std::mutex> lock(ClientsLock);
      auto it = std::find_if(Clients.begin(), Clients.end(),
                             [added](const Client& listed) { return listed.sender.get() == added; });
      refused = std::move(it->sender);
      Clients.erase(it);
      announcing_ = nullptr;
    }
    announced_.notify_all();
    return false;
  }
  Report(ikMessage, Format(rsnewclient, ip.c_str()));
  RaiseClientCountChanged();
  {
    std::lock_guard<std::mutex> lock(ClientsLock);
    announcing_ = nullptr;
  }
  announced_.notify_all();
  return true;
}

void TListenerThread::ClientDisconnected(TTCPThread& sender) {
  std::string ip = sender.Socket().RemoteIP();
  {
    std::unique_lock<std::mutex> lock(ClientsLock);
    // A client that leaves at once is reported after its arrival, never before.
    announced_.wait(lock, [&] { return announcing_ != &sender; });
    auto it = std::find_if(Clients.begin(), Clients.end(),
                           [&sender](const Client& listed) { return listed.sender.get() == &sender; });
    if (it != Clients.end()) {
      ip = it->ip;
      departed_.push_back(std::move(it->sender));
      Clients.erase(it);
    }
  }
  Report(ikMessage, Format(rsclientout, ip.c_str()));
  RaiseClientCountChanged();
}

void TListenerThread::ReapDeparted() {
  std::vector<std::unique_ptr<TTCPThread>> ended;
  {
    std::lock_guard<std::mutex> lock(ClientsLock);
    auto firstEnded = std::stable_partition(departed_.begin(), departed_.end(),
                                            [](const auto& sender) { return !sender->Finished(); });
    std::move(firstEnded, departed_.end(), std::back_inserter(ended));
    departed_.erase(firstEnded, departed_.end());
  }
  // Joining an ended run is immediate; destroying the sender closes its connection.
  for (auto& sender : ended) sender->WaitFor();
}

void TListenerThread::Report(int32_t kind, std::string text) {
  if (destroying_.load(std::memory_order_acquire)) return;
  try {
    mainThread_.Synchronize([this, kind, text = std::move(text)] {
      if (destroying_.load(std::memory_order_acquire) || !OnInform) return;
      OnInform(kind, text);
    });
  } catch (const std::exception&) {
    // A failing handler must not end the accept loop or a sender's departure.
  }
}

void TListenerThread::RaiseClientCountChanged() {
  if (destroying_.load(std::memory_order_acquire)) return;
  try {
    mainThread_.Synchronize([this] {
      if (destroying_.load(std::memory_order_acquire) || !OnClientCountChanged) return;
      OnClientCountChanged(*this);
    });
  } catch (const std::exception&) {
    // As in Report.
  }
}

}  // namespace tarvex
