// The simulated scale on a loopback TCP port (xbpisim --tcp): raw bytes, as a serial device
// server in raw mode carries them, between one TCP client at a time and the simulator's device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace xbpisim {

class TcpServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks) for the device at devicePath
  // (Simulator::devicePath()). Throws std::runtime_error naming the failing call.
  TcpServer(std::string devicePath, uint16_t port);
  ~TcpServer();  // stops serving and closes every socket
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const;
  std::string url() const;  // "tcp://127.0.0.1:PORT"
  // Drops the client's connection, as a device server does when it restarts.
  void dropClient();
  // Connections accepted so far.
  uint64_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xbpisim
