/*
 * Starts and kills child processes, builds the socat command lines that play receivers, and moves
 * bytes through file descriptors and files. FreePort finds a port number that the command builders
 * can take. WriteInPieces and ReadFor loop over partial transfers, the first until all is written
 * or an error comes, the second until a deadline.
 */
#include "testing/gnss/receiver_double.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "corelib/core/context.h"
#include "corelib/devio/net.h"

extern char** environ;

namespace tarvo::testing::gnss {

Process::Process(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) {
    // These pointers refer into argv, which must stay unchanged until the spawn.
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which lets Kill signal the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

bool Process::Exited() {
  if (pid_ <= 0) {
    return true;
  }
  int status = 0;
  // WNOHANG gives 0 while the child runs. Once it is reaped its pid may be reused, so pid_ is
  // cleared to keep Kill from signalling another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

void Process::Kill() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::uint16_t FreePort(const std::string& protocol) {
  std::string address;
  if (protocol == "udp") {
    // Port 0 lets the system choose; the number is read back from the bound address.
    auto conn = devio::ListenUDP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
    if (conn) {
      address = (*conn)->Address();
    }
  } else {
    auto listener = devio::ListenTCP(Context::Background(), "127.0.0.1:0", devio::Family::kIPv4);
    if (listener) {
      address = (*listener)->Address();
    }
  }
  auto parsed = devio::ParseAddress(address);
  return parsed ? parsed->port : 0;
}

std::vector<std::string> TcpReceiverCommand(const std::string& file, std::uint16_t port) {
  return {"socat", "-u", "FILE:" + file, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr"};
}

std::vector<std::string> UdpReceiverCommand(const std::string& file, std::uint16_t port) {
  return {"socat", "UDP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1", "FILE:" + file};
}

bool WriteInPieces(int fd, const std::vector<std::uint8_t>& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 64);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The last piece is cut to what remains: with 10 bytes left, a draw of 64 writes 10.
    const std::size_t n = std::min(size(rng), bytes.size() - at);
    const ssize_t wrote = ::write(fd, bytes.data() + at, n);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        // A full descriptor is waited on for up to 100 ms, then tried again, with no overall time
        // limit.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    at += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::vector<std::uint8_t> ReadFor(int fd, std::size_t n, std::chrono::milliseconds within) {
  std::vector<std::uint8_t> out;
  const auto end = std::chrono::steady_clock::now() + within;
  while (out.size() < n) {
    // Counted from a fixed end, so slowly arriving bytes do not extend the wait; less than 1 ms
    // left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    std::uint8_t buf[4096];
    // Never asks for more than is still wanted, so later bytes stay for the next read.
    const ssize_t got = ::read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      break;
    }
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

speed_t LineSpeed(const std::string& path) {
  // Zeroed so that a failed open reads as speed 0 (B0).
  termios t{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::tcgetattr(fd, &t);
    ::close(fd);
  }
  return cfgetospeed(&t);
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace tarvo::testing::gnss
