#pragma once
// tarvex-pbxsim as a child process on 127.0.0.1, with the port it is bound to and its reports.

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace tarvex::test {

// tarvex-pbxsim on 127.0.0.1. With port 0 (the default) it binds a port the system
// picks and names it in its first line, which is read back here; another port is one
// that the test keeps for it (ReservedPort), for a PBX that must start later at a port
// the relay already knows.
class SimulatedPbx {
 public:
  explicit SimulatedPbx(std::vector<std::string> options, int port = 0) {
    std::vector<std::string> argv{TARVEX_PBXSIM, "--port", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(argv);
    static const std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)\n");
    std::string bound;
    if (!process_->WaitOut([&](const std::string& out) { return SearchFirstGroup(out, listening, bound); }))
      throw std::runtime_error("the simulator did not start: " + process_->Err());
    port_ = std::stoi(bound);
  }
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // The simulator's connection reports ("connected", "reader left", ...) so far.
  int Count(const std::string& what) const { return CountReports(process_->Err(), what); }
  bool WaitFor(const std::string& what, int count, Ms timeout = Ms(10000)) {
    return process_->WaitErr([&](const std::string& err) { return CountReports(err, what) >= count; },
                             timeout);
  }

 private:
  static int CountReports(const std::string& err, const std::string& what) {
    const std::string report = ": " + what + "\n";
    int n = 0;
    for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace tarvex::test
