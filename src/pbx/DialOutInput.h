#pragma once
// The input of an exchange that waits on a TCP port for one reader: the reader dials
// PbxIPaddr:PbxIPport (see InetSocket::Connect for the connect itself).
//
// Threads: the reader's thread only.

#include "pbx/PbxInput.h"
#include "platform/InetSocket.h"

namespace tarvex {

class DialOutInput final : public PbxInput {
 public:
  bool Open(const PbxLinkSettings& params, const std::function<bool()>& stopRequested, int wakeFd,
            Failure& failure) override;
  bool IsOpen() const override { return socket_.IsOpen(); }
  ReadStatus Read(char* buffer, std::size_t size, std::size_t& count, std::string& reason) override;
  void Wait(int wakeFd, int timeoutMs) override;
  bool Write(const std::string& bytes) override;
  void Close() override { socket_.Close(); }

 private:
  InetSocket socket_;
};

}  // namespace tarvex
