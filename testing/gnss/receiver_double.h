// GNSS receivers for the end-to-end tests, played by real processes and
// pseudo-terminals: a serial receiver is a socat pseudo-terminal pair whose
// far end the test writes (in pieces of random sizes) and reads; a TCP
// receiver is socat serving a stream file to whoever connects; a UDP
// receiver is socat sending a stream file once it has heard a first
// datagram. Each process runs in a process group of its own, killed with
// its group when the double goes.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::testing::gnss {

// A program run in a process group of its own; killed (the whole group) and
// reaped by Kill or the destructor.
class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process() { Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  // Whether it has exited (reaped then).
  bool Exited();
  void Kill();

 private:
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago ("tcp" or "udp").
std::uint16_t FreePort(const std::string& protocol);

// Writes the file once to the first client of 127.0.0.1:port, then exits.
std::vector<std::string> TcpReceiverCommand(const std::string& file, std::uint16_t port);
// Sends the file to the first peer that sends a datagram to 127.0.0.1:port.
std::vector<std::string> UdpReceiverCommand(const std::string& file, std::uint16_t port);

// Writes the bytes to fd in pieces of 1 to 64 bytes (sizes from the seed).
bool WriteInPieces(int fd, const std::vector<std::uint8_t>& bytes, unsigned seed);
// Reads from the non-blocking or blocking fd until n bytes came or the time
// is up; what came.
std::vector<std::uint8_t> ReadFor(int fd, std::size_t n, std::chrono::milliseconds within);

// The output speed a terminal's line is set to (B115200, ...), as whoever
// opens the device sees it.
speed_t LineSpeed(const std::string& path);

// A file holding the bytes.
bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace tarvo::testing::gnss
