/*
 * Gathers host statistics and shapes them as JSON, one compute function for each kind of sample.
 * The network sample goes through the interfaces of /proc/net/dev and adds to each the addresses
 * found under the same name and the signal level that SignalLevel reads from the text RunCombined
 * collects. The block sample asks the kernel for the figures of each mounted partition, and the
 * hwmon sample wraps a scan. Nothing is kept between calls.
 */
#include "internal/shared/hoststats/hoststats.h"

#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/shared/process/process.h"
#include "internal/shared/procfs/stats.h"

namespace tarvo::hoststats {
namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    // Two digits a byte keep the zeros: 255, 255, 255, 0 gives "ffffff00".
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// The class mask of an IPv4 address without one (none for classes D, E).
std::vector<std::uint8_t> DefaultMask(const std::string& ip) {
  const int first = std::atoi(ip.c_str());
  if (first < 128) {
    return {0xff, 0, 0, 0};
  }
  if (first < 192) {
    return {0xff, 0xff, 0, 0};
  }
  if (first < 224) {
    return {0xff, 0xff, 0xff, 0};
  }
  return {};
}

}  // namespace

std::shared_ptr<const re2::RE2> compileWifiRegex() {
  // The bracket after the number is required: "signal: -52 [-55, -54] dBm", indented, gives -52,
  // while a line without the bracketed part does not match.
  return std::make_shared<const re2::RE2>(R"(^\s+signal:\s+(?P<signal_level>-?\d+)\s\[.+$)");
}

std::optional<std::int32_t> SignalLevel(const std::string& output, const re2::RE2& expression) {
  std::optional<std::int32_t> level;
  std::size_t at = 0;
  // The bound is inclusive, so text ending in a newline gives one last empty line, which cannot
  // match; at then moves past the size and ends the loop.
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) {
      end = output.size();
    }
    const std::string_view line(output.data() + at, end - at);
    std::string number;
    // The number is captured as text so that one too large for 32 bits is skipped below and leaves
    // an earlier level standing.
    if (re2::RE2::FullMatch(line, expression, &number)) {
      std::int32_t n = 0;
      auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      if (ec == std::errc() && p == number.data() + number.size()) {
        level = n;
      }
    }
    at = end + 1;
  }
  return level;
}

nlohmann::ordered_json AddressRecords(const devio::Interface& interface) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& address : interface.addresses) {
    std::string ip = address.ip;
    std::vector<std::uint8_t> mask = address.mask;
    bool ipv4 = address.ipv4;
    if (!ipv4 && ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) {
      ip = ip.substr(7);
      ipv4 = true;
      // The last 4 of the 16 bytes are the mask of the IPv4 part.
      if (mask.size() == 16) {
        mask.erase(mask.begin(), mask.begin() + 12);
      }
    }
    // This comes after the unmapping, so a mapped address without a mask gets its class's mask
    // too.
    if (mask.empty() && ipv4) {
      mask = DefaultMask(ip);
    }
    records.push_back({{"ip", ip}, {"mask", mask.empty() ? std::string("<nil>") : Hex(mask)},
                       {"type", ipv4 ? "IPv4" : "IPv6"}});
  }
  return records;
}

// Both pipes are drained in one loop, since reading one to its end first could leave the program
// blocked on the other once that is full. Chunks are joined in the order they are read, so lines
// of the two streams may interleave.
Result<std::string> RunCombined(const Context& ctx, std::vector<std::string> argv) {
  auto child = process::Process::Start(
      {.Argv = std::move(argv), .Stdout = process::Stream::kPipe, .Stderr = process::Stream::kPipe});
  if (!child) {
    return Fail(std::move(child.error()));
  }
  (*child)->BindContext(ctx);
  process::Fd out = (*child)->TakeStdout();
  process::Fd err = (*child)->TakeStderr();
  std::string text;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // There is no time limit here; the wait ends when the pipes have something to read or are
    // closed, which the killing of the program at the end of ctx also brings about.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (auto& fd : fds) {
      // revents is tested for any bit, because poll reports a hang-up or an error without being
      // asked; the read then tells what is left.
      if (fd.fd < 0 || fd.revents == 0) {
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd.fd, chunk, sizeof(chunk));
      if (n > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.fd = -1;  // a negative descriptor is left out of the poll
        --open;
      }
    }
  }
  // Waited for only after both pipes have ended. A failed exit drops the collected text and
  // returns just the error.
  if (auto ended = process::ToStatus((*child)->Wait()); !ended) {
    return Fail(std::move(ended.error()));
  }
  return text;
}

std::optional<nlohmann::ordered_json> computeNetwork(const Context& ctx, const NetworkSources& sources,
                                             const re2::RE2& expression, const logging::Logger& log) {
  // Only this read can fail the whole sample; later failures leave out single fields.
  auto devices = sources.proc.ReadNetDev();
  if (!devices) {
    log.error("could not read /proc/net/dev", {{"task", "send-network"}, {"error", devices.error()}});
    return std::nullopt;
  }
  auto interfaces = devio::InterfaceAddresses();
  nlohmann::ordered_json nics = nlohmann::ordered_json::object();
  for (const auto& device : *devices) {
    std::string name;
    // The name must be bare, because it is passed to iw, compared with the interface list and used
    // as the JSON key.
    for (const char c : device.name) {
      if (c != ' ') {
        name += c;
      }
    }
    nlohmann::ordered_json entry = {{"iface", name}, {"rxbytes", device.rxbytes}, {"txbytes", device.txbytes}};
    std::optional<std::int32_t> level;
    // No run once ctx has ended: a quick program could otherwise finish
    // before its run saw the end, and give a reading nobody asked for.
    auto output = ctx.done() ? Result<std::string>(Fail("context ended"))
                             : RunCombined(ctx, {sources.iw, name, "station", "dump"});
    if (!output) {
      // A run ended by the end of ctx (the subscription went) is no failure
      // of the interface's.
      if (!ctx.done()) {
        log.error("could not get wifi device information", {{"device-name", name}, {"error", output.error()}});
      }
    } else {
      level = SignalLevel(*output, expression);
    }
    if (interfaces) {
      for (const auto& interface : *interfaces) {
        if (interface.name == name) {
          auto records = AddressRecords(interface);
          if (!records.empty()) {
            entry["addresses"] = std::move(records);
          }
          break;
        }
      }
    }
    if (level) {
      entry["wifiDevice"] = {{"rssi", *level}};
    }
    nics[name] = std::move(entry);
  }
  return nlohmann::ordered_json{{"nics", std::move(nics)}};
}

std::optional<nlohmann::ordered_json> computeBlock(const hwinventory::Roots& roots, const logging::Logger& log) {
  auto disks = hwinventory::BlockDevices(roots);
  if (!disks) {
    log.error("failed to look up block devices", {{"error", disks.error()}});
    return std::nullopt;
  }
  // Starting from an object makes a host with no mounted partition give {} here rather than null.
  nlohmann::ordered_json partitions = nlohmann::ordered_json::object();
  for (const auto& disk : *disks) {
    for (const auto& partition : disk.partitions) {
      if (partition.mountpoint.empty()) {
        continue;
      }
      struct statfs fs {};
      std::uint64_t size = 0;
      std::uint64_t free = 0;
      std::uint64_t available = 0;
      // If this fails the partition is still listed, with every figure 0.
      if (::statfs(partition.mountpoint.c_str(), &fs) == 0) {
        // Widened before multiplying, so the products are 64-bit even where the kernel's fields
        // are narrower.
        const auto block = static_cast<std::uint64_t>(fs.f_bsize);
        size = static_cast<std::uint64_t>(fs.f_blocks) * block;
        free = static_cast<std::uint64_t>(fs.f_bfree) * block;
        available = static_cast<std::uint64_t>(fs.f_bavail) * block;
      }
      // With 1000 blocks of 4096 bytes, 300 free and 250 available to ordinary users, used is 700
      // blocks or 2867200 bytes and usage is 0.7. The guards keep the subtraction from wrapping
      // below zero and avoid a division by zero.
      const std::uint64_t used = size >= free ? size - free : 0;
      const float usage = size == 0 ? 0.0F : static_cast<float>(used) / static_cast<float>(size);
      partitions[partition.name] = {{"mountpoint", partition.mountpoint}, {"available", available},
                                    {"free", free},   {"size", size},
                                    {"usage", procfs::SingleFigure(usage)},          {"used", used}};
    }
  }
  return nlohmann::ordered_json{{"partitions", std::move(partitions)}};
}

// The chips are passed on as scanned; nothing is returned only when the scan itself fails.
std::optional<nlohmann::ordered_json> computeHWMon(const hwinventory::Roots& roots, const logging::Logger& log) {
  auto chips = hwinventory::ScanHWMon(roots);
  if (!chips) {
    log.error("failed to scan for hwmon sensors", {{"error", chips.error()}});
    return std::nullopt;
  }
  return nlohmann::ordered_json{{"chips", std::move(*chips)}};
}

}  // namespace tarvo::hoststats
