#pragma once
// The input of an exchange that waits on a TCP port for one reader: the reader dials
// PbxIPaddr:PbxIPport (see InetSocket::Connect for the connect itself). What the
// login dialogue sends goes within kSendTimeout, and a stop (the reader's wake-up
// descriptor given to Open) ends the send at once, so an exchange that never reads
// cannot hold the reader.
//
// Threads: the reader's thread only.

#include "pbx/PbxInput.h"
#include "platform/InetSocket.h"

namespace tarvex {

class DialOutInput final : public PbxInput {
 public:
  // How long one Write may wait for the exchange to take its bytes.
  static constexpr int kSendTimeoutMs = 3000;

  bool Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested, int wakeFd,
            Failure& failure) override;
  bool IsOpen() const override { return socket_.IsOpen(); }
  ReadStatus Read(char* buffer, std::size_t size, std::size_t& count, std::string& reason) override;
  void Wait(int wakeFd, int timeoutMs) override;
  // Sends without blocking the reader: false when the bytes did not all go within
  // kSendTimeoutMs, when the connection failed, or when the wake-up descriptor turned
  // readable (a stop).
  bool Write(const std::string& bytes) override;
  void Close() override { socket_.Close(); }

 private:
  InetSocket socket_;
  int wakeFd_ = -1;  // the reader's, from Open
};

}  // namespace tarvex
