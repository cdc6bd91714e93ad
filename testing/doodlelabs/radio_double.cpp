/*
 * Answers ubus calls over HTTPS as a radio would: each request goes through Serve, which checks
 * the basic login and the envelope, logs the call, takes a queued answer if there is one, checks
 * the session and then turns to the methods. The state under mu_ is shared between requests and
 * the test's setters, so Serve gives the lock up while it waits on a held answer or runs a program
 * or handler. Programs run in a chroot tree and meet the test in plain files: setters write under
 * /stub, stubs append to /tmp, getters read back. EnableExec comes before all of that, because it
 * sets root_.
 */
#include "testing/doodlelabs/radio_double.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/core.h>

#include "corelib/strings/strings.h"

namespace tarvo::testing {

namespace {

using nlohmann::ordered_json;

HttpResponse Answer(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The user name and password of an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> BasicLogin(const HttpRequest& request) {
  const std::string header = request.Header("authorization").value_or("");
  constexpr std::string_view kBasic = "Basic ";
  if (!header.starts_with(kBasic)) {
    return std::nullopt;
  }
  auto decoded = strings::Base64Decode(std::string_view(header).substr(kBasic.size()));
  if (!decoded) {
    return std::nullopt;
  }
  // Splits at the first colon, so a password may itself hold colons: "user:a:b" gives "user" and
  // "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace

// The outer object is formatted by hand because nlohmann::json sorts its keys and would put "id"
// before "jsonrpc". Id 7 with code 0 and no data gives {"jsonrpc":"2.0","id":7,"result":[0]};
// data, when set, becomes the second element of the array.
std::string RadioDouble::Envelope(std::int64_t id, const UbusReply& reply) {
  nlohmann::json result = nlohmann::json::array({reply.code});
  if (reply.data) {
    result.push_back(*reply.data);
  }
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result.dump());
}

Result<std::unique_ptr<RadioDouble>> RadioDouble::Start(bool unnamedCertificate) {
  std::unique_ptr<RadioDouble> radio(new RadioDouble());
  // The certificate is stored in the object before the server starts, since RestTls gets plain
  // pointers into it.
  radio->cert_ = unnamedCertificate ? MakeUnnamedSelfSignedCert("mesh radio") : MakeTestCert();
  auto rest = RestDouble::Start(RestTls{.cert = radio->cert_.cert.get(), .key = radio->cert_.key.get()});
  if (!rest) {
    return Fail(std::move(rest.error()));
  }
  radio->rest_ = std::move(*rest);
  // The route keeps a plain pointer to the double. It stays valid when the unique_ptr is moved to
  // the caller, and the destructor stops the server before the members go.
  RadioDouble* raw = radio.get();
  radio->rest_->Handle("POST", "/ubus", [raw](const HttpRequest& r) { return raw->Serve(r); });
  return radio;
}

// The order matters: Release wakes the requests that wait on a held answer, then the server stops,
// and the tree that programs run in goes last. rest_ is null here when Start failed, as the
// half-built double is destroyed on that path too.
RadioDouble::~RadioDouble() {
  Release();
  if (rest_ != nullptr) {
    rest_->Stop();
  }
  RemoveRoot();
}

namespace {

namespace fs = std::filesystem;

// Paths inside the tree that get a recording stub. "uci" is among them so that its file is created
// executable; EnableExec then replaces its text.
constexpr const char* kStubs[] = {"/usr/bin/uci",          "/usr/sbin/batctl", "/sbin/ip",
                                  "/usr/bin/fes_model.sh", "/usr/share/simpleconfig/band_switching.sh",
                                  "/sbin/firstboot",       "/sbin/reboot",     "/bin/sleep"};

// Makes the missing parent folders and replaces the whole text. A file that exists keeps its
// permission bits, and a symlink is followed to its target.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The radio's "uci" over the double's store, /stub/uci.store: one
// "config.section.option=value" line per value (a list has a line per
// element). "get" prints the values joined by blanks, or fails with "uci:
// Entry not found"; "set" replaces, "delete" removes the option or the
// section, "add_list" appends, "del_list" removes one value; "commit",
// "revert" and "changes" change nothing here. Leading options (-q) are
// skipped.
constexpr const char* kUciStub = R"UCI(#!/bin/sh
echo "uci $*" >> /tmp/.stub-calls
u=$(printf '\037'); r=uci; for a in "$@"; do r="$r$u$a"; done
printf '%s\036' "$r" >> /tmp/.stub-argv
store=/stub/uci.store
[ -f "$store" ] || : > "$store"
while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do shift; done
cmd=$1
if [ -n "$cmd" ] && [ -f "/stub/uci.$cmd.code" ]; then
  [ -f "/stub/uci.$cmd.out" ] && cat "/stub/uci.$cmd.out"
  exit $(cat "/stub/uci.$cmd.code")
fi
[ $# -gt 0 ] && shift
key=${1%%=*}
value=${1#*=}
drop() {
  awk -v k="$1" -v v="$2" -v mode="$3" '
    mode == "key" && (index($0, k "=") == 1 || index($0, k ".") == 1) { next }
    mode == "line" && $0 == k "=" v { next }
    { print }' "$store" > "$store.new" && mv "$store.new" "$store"
}
case "$cmd" in
  get)
    awk -v k="$key" 'index($0, k "=") == 1 { v = substr($0, length(k) + 2); out = found ? out " " v : v; found = 1 }
      END { if (found) print out; exit !found }' "$store" && exit 0
    echo "uci: Entry not found" >&2
    exit 1 ;;
  set) drop "$key" "" key; printf '%s=%s
' "$key" "$value" >> "$store" ;;
  delete) drop "$key" "" key ;;
  add_list) printf '%s=%s
' "$key" "$value" >> "$store" ;;
  del_list) drop "$key" "$value" line ;;
  commit|revert|changes) ;;
  *) echo "uci: Invalid command" >&2; exit 1 ;;
esac
exit 0
)UCI";

// Appends the stub's argument vector, exactly, to /tmp/.stub-argv: the
// program's name and each argument after a unit separator, the call ended by
// a record separator, in one write.
constexpr const char* kRecordArgv =
    "u=$(printf '\\037'); r=\"$STUB_NAME\"; for a in \"$@\"; do r=\"$r$u$a\"; done\n"
    "printf '%s\\036' \"$r\" >> /tmp/.stub-argv\n";

// A recording stub of one of the radio's programs: it prints what is
// scripted for its whole argument list, else for its first argument, else
// for the program (under /stub/<key>), and exits with the scripted code.
void WriteStub(const std::string& path, const std::string& name, const std::string& key) {
  // The key k has to come out the same as ArgsKey does for the same arguments, or
  // SetProgramForArgs writes a file that the stub does not find. The presence of the ".out" file
  // picks the key, and a missing ".code" file counts as exit code 0.
  Write(path, "#!/bin/sh\nSTUB_NAME='" + name + "'\necho \"$STUB_NAME $*\" >> /tmp/.stub-calls\n" + kRecordArgv +
                  "f=/stub/" + key + "\n"
                  "k=$(printf '%s' \"$*\" | tr -c 'A-Za-z0-9._-' '_')\n"
                  "if [ -f \"$f.args.$k.out\" ]; then f=\"$f.args.$k\"\n"
                  "elif [ -n \"$1\" ] && [ -f \"$f.$1.out\" ]; then f=\"$f.$1\"; fi\n"
                  "[ -f \"$f.out\" ] && cat \"$f.out\"\n"
                  "exit $(cat \"$f.code\" 2>/dev/null || echo 0)\n");
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, ec);
}

// The file key of an argument list: every character but letters, digits,
// '.', '_' and '-' as '_'.
std::string ArgsKey(const std::vector<std::string>& args) {
  // Joins the arguments with one blank, as "$*" does in the stub, then replaces characters: {"if",
  // "add", "wlan0"} gives "if_add_wlan0". Blanks inside an argument become '_' as well, so {"a b"}
  // and {"a", "b"} share one key.
  std::string key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    key += (i == 0 ? "" : " ") + args[i];
  }
  for (char& c : key) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    c = keep ? c : '_';
  }
  return key;
}

// Reads until the write end is closed everywhere. An interrupted read is tried again; any other
// error ends the text like the end of the pipe.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Status RadioDouble::EnableExec() {
  if (::geteuid() != 0) {
    return Fail("the radio double's exec needs root for chroot");
  }
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp writes the final name over the X's in
  // place, so pattern holds the real path afterwards.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-radio-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail("mkdtemp {}", pattern);
  }
  // Set as soon as the folder exists, so that the destructor removes it even when a later step
  // fails.
  root_ = pattern;
  std::error_code ec;
  // An empty /proc: BusyBox's start-stop-daemon reads it for a running copy
  // of what it starts, and finds none.
  for (const char* dir : {"/dev", "/proc", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/tmp/run", "/etc/init.d",
                          "/usr/share/.doodlelabs/fes", "/sys/class/net", "/stub"}) {
    fs::create_directories(root_ + dir, ec);
  }
  // The radio's scripts send their errors to /dev/null.
  const std::string null = root_ + "/dev/null";
  // mknod's mode is cut down by the process umask, so chmod sets the full mode again.
  if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0 || ::chmod(null.c_str(), 0666) != 0) {
    return Fail("mknod {}: {}", null, std::strerror(errno));
  }
  fs::copy_file("/bin/busybox", root_ + "/bin/busybox", ec);
  if (ec) {
    return Fail("copy busybox: {}", ec.message());
  }
  // Every applet of BusyBox, then the stubs in place of the radio's programs.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return Fail("pipe");
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const char* argv[] = {"/bin/busybox", "--list", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end by now, otherwise this read would never see the end.
  // Reading comes before waitpid because a child blocked on a full pipe would not exit.
  std::istringstream applets(ReadAll(out[0]));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (std::string applet; std::getline(applets, applet);) {
    if (!applet.empty() && applet != "busybox") {
      // The link target is relative, so it resolves both from the host, where Exec checks it
      // through root_, and inside the chroot.
      fs::create_symlink("busybox", root_ + "/bin/" + applet, ec);
    }
  }
  for (const char* stub : kStubs) {
    const std::string name = fs::path(stub).filename();
    // An applet link may already stand at this path, as with /bin/sleep. Without the removal Write
    // would follow the link and overwrite the tree's busybox binary.
    fs::remove(root_ + stub, ec);
    WriteStub(root_ + stub, name, name);
  }
  // Runs after the loop, which gave the file its execute permission; rewriting the text leaves
  // that in place.
  Write(root_ + "/usr/bin/uci", kUciStub);
  Write(root_ + "/stub/uci.store", "");
  return Ok();
}

// Copies the lines of the other keys, then appends one line per value, so the key's values move to
// the end of the store. An empty list removes the key.
void RadioDouble::SetUci(const std::string& key, const std::vector<std::string>& values) {
  std::string kept;
  {
    // The inner block closes the store before Write truncates it.
    std::ifstream in(root_ + "/stub/uci.store");
    for (std::string line; std::getline(in, line);) {
      // The "=" is part of the prefix so that setting "network.lan.ip" leaves
      // "network.lan.ipaddr=..." alone.
      if (!line.starts_with(key + "=")) {
        kept += line + "\n";
      }
    }
  }
  for (const auto& v : values) {
    kept += key + "=" + v + "\n";
  }
  Write(root_ + "/stub/uci.store", kept);
}

std::vector<std::string> RadioDouble::Uci(const std::string& key) const {
  std::vector<std::string> out;
  std::ifstream in(root_ + "/stub/uci.store");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) {
      // Cuts only at the key's own "=", so a value may contain more of them: "a.b.c=x=y" reads
      // back as "x=y".
      out.push_back(line.substr(key.size() + 1));
    }
  }
  return out;
}

void RadioDouble::RemoveRoot() {
  if (!root_.empty()) {
    std::error_code ec;
    // The error_code overload is used because this runs in the destructor, where a failed removal
    // must not throw.
    fs::remove_all(root_, ec);
  }
}

std::string RadioDouble::rootDir() const { return root_; }

void RadioDouble::SetProgramFor(const std::string& name, const std::string& firstArg, const std::string& stdoutText,
                                int exitCode) {
  // The dot forms the file name that the stub tries: "batctl" with "o" is read from
  // /stub/batctl.o.out and /stub/batctl.o.code.
  SetProgram(name + "." + firstArg, stdoutText, exitCode);
}

void RadioDouble::SetProgramForArgs(const std::string& name, const std::vector<std::string>& args,
                                    const std::string& stdoutText, int exitCode) {
  SetProgram(name + ".args." + ArgsKey(args), stdoutText, exitCode);
}

void RadioDouble::AddInitScript(const std::string& name, const std::string& stdoutText, int exitCode) {
  // The stub records itself under its full path but looks up its output under "init.d.<name>",
  // since the path's slashes would not fit into one file name under /stub.
  WriteStub(root_ + "/etc/init.d/" + name, "/etc/init.d/" + name, "init.d." + name);
  SetProgram("init.d." + name, stdoutText, exitCode);
}

// Splits the text at record separators into calls and each call at unit separators into arguments.
// Empty arguments and line breaks inside arguments survive. A last record without its separator,
// such as one not yet fully written, is left out.
std::vector<std::vector<std::string>> RadioDouble::ProgramArgv() const {
  std::ifstream in(root_ + "/tmp/.stub-argv", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  for (std::size_t end = text.find('\036'); end != std::string::npos; end = text.find('\036', start)) {
    std::vector<std::string> argv;
    std::size_t from = start;
    // The search may run on into the next call's separators, so sep is held below this record's
    // end. What follows the last separator is the final argument, or the program's name when there
    // were no arguments.
    for (std::size_t sep = text.find('\037', from); sep != std::string::npos && sep < end;
         sep = text.find('\037', from)) {
      argv.push_back(text.substr(from, sep - from));
      from = sep + 1;
    }
    argv.push_back(text.substr(from, end - from));
    out.push_back(std::move(argv));
    start = end + 1;
  }
  return out;
}

void RadioDouble::SetProgram(const std::string& name, const std::string& stdoutText, int exitCode) {
  // Written even when stdoutText is empty, because the stub written by WriteStub selects a key by
  // its ".out" file. The "uci" stub goes by the ".code" file instead.
  Write(root_ + "/stub/" + name + ".out", stdoutText);
  Write(root_ + "/stub/" + name + ".code", std::to_string(exitCode) + "\n");
}

void RadioDouble::SetInterfaceAddress(const std::string& name, const std::string& address) {
  Write(root_ + "/sys/class/net/" + name + "/address", address + "\n");
}

std::vector<std::string> RadioDouble::ProgramCalls() const {
  std::ifstream in(root_ + "/tmp/.stub-calls");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // One entry per line of the log, so an argument with a line break in it spreads over several
    // entries; ProgramArgv keeps such a call whole.
    out.push_back(line);
  }
  return out;
}

// Takes no lock, as Serve calls it after unlocking mu_; of the double's state it reads only root_.
// The reply's own code tells whether the program could be started at all, while the program's exit
// code travels inside data.
UbusReply RadioDouble::Exec(const nlohmann::json& args) const {
  const auto command = args.find("command");
  if (root_.empty() || command == args.end() || !command->is_string()) {
    return UbusReply{.code = 2, .data = std::nullopt};  // invalid argument
  }
  std::vector<std::string> argv{command->get<std::string>()};
  if (const auto params = args.find("params"); params != args.end()) {
    if (!params->is_array()) {
      return UbusReply{.code = 2, .data = std::nullopt};
    }
    for (const auto& p : *params) {
      if (!p.is_string()) {
        return UbusReply{.code = 2, .data = std::nullopt};
      }
      argv.push_back(p.get<std::string>());
    }
  }
  // The program inside the tree: a path as it is, a name looked up on PATH.
  std::string program = argv[0];
  // The first folder with an executable of that name wins, in the same order as the PATH given to
  // the program. The checks run on the host side, hence the root_ prefix, while program stays
  // relative to the tree for the execve after chroot.
  if (program.find('/') == std::string::npos) {
    program.clear();
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      const std::string candidate = std::string(dir) + "/" + argv[0];
      if (::access((root_ + candidate).c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  if (program.empty() || ::access((root_ + program).c_str(), X_OK) != 0) {
    return UbusReply{.code = 4, .data = std::nullopt};  // not found
  }
  // Built before the fork, because allocating memory in the child of a threaded process may
  // deadlock. The pointers lead into argv's strings, so argv must not change from here on. argv[0]
  // stays the name the caller sent, by which BusyBox picks its applet.
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  const char* env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/tmp", nullptr};
  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of programs that other threads start at the same time;
  // an inherited write end would hold back the end of the output. The dup2 copies in the child do
  // not carry the flag, so the program keeps its three streams.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return UbusReply{.code = 9, .data = std::nullopt};
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return UbusReply{.code = 9, .data = std::nullopt};
  }
  // Opened before the chroot, so the program's standard input is the host's /dev/null and reads as
  // empty at once.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chroot(root_.c_str()) != 0 || ::chdir("/") != 0) {
      ::_exit(126);
    }
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), cargv.data(), const_cast<char* const*>(env));
    ::_exit(127);
  }
  ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes at once, so that neither fills while the other is read.
  std::string stdoutText;
  std::string stderrText;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  // Runs until both pipes are closed by every process that holds them, which can be later than the
  // exit of the program itself if it leaves a child behind with the same output.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A bare hang-up also sets revents, and the read then returns 0, which closes that side
      // below.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? stdoutText : stderrText).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can be read on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes what is still open when poll failed and left the loop early.
  for (auto& f : fds) {
    if (f.fd >= 0) {
      ::close(f.fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal is reported the way a shell does it: signal 9 gives 137. From the
  // child's own exits, 126 means that the tree could not be entered and 127 that execve failed.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return UbusReply{.code = 0, .data = nlohmann::json{{"code", code}, {"stdout", stdoutText}, {"stderr", stderrText}}};
}

std::string RadioDouble::address() const { return fmt::format("127.0.0.1:{}", rest_->port()); }

// Sessions issued under the old login stay valid, but each request must carry the new one as its
// basic authentication from now on.
void RadioDouble::SetLogin(std::string username, std::string password) {
  core::MutexLock lock(mu_);
  username_ = std::move(username);
  password_ = std::move(password);
}

// issued_ is not reset, so a later login never hands out an expired token again.
void RadioDouble::ExpireSessions() {
  core::MutexLock lock(mu_);
  sessions_.clear();
}

void RadioDouble::Handle(const std::string& object, const std::string& method, UbusMethod handler) {
  core::MutexLock lock(mu_);
  methods_[{object, method}] = std::move(handler);
}

void RadioDouble::SetFile(const std::string& path, std::string text) {
  core::MutexLock lock(mu_);
  files_[path] = std::move(text);
}

void RadioDouble::Script(const std::string& object, const std::string& method, std::vector<UbusAnswer> answers) {
  answers_.Once({object, method}, std::move(answers));
}

// released_ stays true for good, so an answer scripted with hold after this call is sent without
// waiting.
void RadioDouble::Release() {
  core::MutexLock lock(mu_);
  released_ = true;
  changed_.notify_all();
}

std::vector<UbusCall> RadioDouble::Calls() const { return calls_.All(); }

std::vector<UbusCall> RadioDouble::Calls(const std::string& object, const std::string& method) const {
  return calls_.Matching([&](const UbusCall& c) { return c.object == object && c.method == method; });
}

std::size_t RadioDouble::RequestCount() const {
  core::MutexLock lock(mu_);
  return requests_;
}

std::vector<std::string> RadioDouble::Violations() const {
  core::MutexLock lock(mu_);
  return violations_;
}

bool RadioDouble::WaitForCalls(const std::string& object, const std::string& method, std::size_t n,
                               std::chrono::milliseconds within) const {
  return calls_.WaitFor(n, [&](const UbusCall& c) { return c.object == object && c.method == method; }, within);
}

void RadioDouble::Violation(std::string what) {
  violations_.push_back(std::move(what));
}

// Missing arguments count as empty strings. The token is the counter as 32 hexadecimal digits, so
// the first one is 31 zeros and a 1 and never equals the null session. The timeout is only told to
// the client: sessions end here through ExpireSessions, not by time.
UbusReply RadioDouble::Login(const nlohmann::json& args) {
  if (args.value("username", "") != username_ || args.value("password", "") != password_) {
    return UbusReply{.code = 6, .data = std::nullopt};  // permission denied
  }
  const std::string session = fmt::format("{:032x}", ++issued_);
  sessions_.push_back(session);
  return UbusReply{.code = 0, .data = nlohmann::json{{"ubus_rpc_session", session}, {"timeout", 300}}};
}

HttpResponse RadioDouble::Serve(const HttpRequest& request) {
  core::UniqueLock lock(mu_);
  // Counted before any check, so refused requests are included.
  ++requests_;
  const auto basic = BasicLogin(request);
  if (!basic) {
    Violation("request without basic authentication");
    return Answer(401, "");
  }
  // A wrong login is answered with 401 but is no violation, since a test may try one on purpose;
  // only a missing or unreadable header is recorded as well.
  if (basic->first != username_ || basic->second != password_) {
    return Answer(401, "");
  }
  if (request.Header("content-type") != "application/json") {
    // Recorded only; the request is still served.
    Violation("Content-Type is not application/json: " + request.Header("content-type").value_or(""));
  }
  // The envelope exactly: "jsonrpc" "2.0", an integer "id", "method" "call"
  // and "params" [session, object, method, arguments], in that order.
  const auto body = ordered_json::parse(request.body, nullptr, false);
  const bool keys = body.is_object() && body.size() == 4 && body.begin().key() == "jsonrpc" &&
                    std::next(body.begin(), 1).key() == "id" && std::next(body.begin(), 2).key() == "method" &&
                    std::next(body.begin(), 3).key() == "params";
  // keys is tested first because body is const, and looking up a missing member of a const object
  // is undefined. The size of "params" is likewise tested before its elements.
  if (!keys || body["jsonrpc"] != "2.0" || !body["id"].is_number_integer() || body["method"] != "call" ||
      !body["params"].is_array() || body["params"].size() != 4 || !body["params"][0].is_string() ||
      !body["params"][1].is_string() || !body["params"][2].is_string() || !body["params"][3].is_object()) {
    Violation("malformed envelope: " + request.body);
    return Answer(400, "");
  }
  UbusCall call{.id = body["id"].get<std::int64_t>(),
                .session = body["params"][0].get<std::string>(),
                .object = body["params"][1].get<std::string>(),
                .method = body["params"][2].get<std::string>(),
                .args = nlohmann::json::parse(body["params"][3].dump()),
                .basicUser = basic->first,
                .basicPassword = basic->second};
  // Recorded before the session check, so Calls also lists the calls that are then refused.
  calls_.Record(call);
  const std::pair<std::string, std::string> key{call.object, call.method};
  // A queued answer is used up by this call even if the session check below refuses it.
  std::optional<UbusAnswer> answer = answers_.TakeQueued(key);
  if (answer && answer->hold) {
    // Waiting releases mu_, so other requests and the test's own calls go on in the meantime.
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return released_; });
  }
  const bool login = key == std::pair<std::string, std::string>{"session", "login"};
  if (login && call.session != kNullSession) {
    Violation("login with the session " + call.session);
  }
  // A login needs no session of its own; any other call needs one that is in sessions_.
  bool valid = login;
  for (const auto& s : sessions_) {
    valid = valid || s == call.session;
  }
  if (!valid && !(answer && answer->anySession)) {
    return Answer(200, fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"Access denied"}}}})",
                                   call.id, kAccessDenied));
  }
  // Comes before the built-in login, so a scripted login answer issues no session, whatever token
  // its body shows.
  if (answer) {
    HttpResponse response = Answer(answer->status, answer->body ? *answer->body : Envelope(call.id, answer->reply));
    if (!answer->location.empty()) {
      response.headers.emplace("Location", answer->location);
    }
    return response;
  }
  if (login) {
    return Answer(200, Envelope(call.id, Login(call.args)));
  }
  const auto it = methods_.find(key);
  // A handler the test set for "file" "read" goes before the files of SetFile, and likewise for
  // "file" "exec" below.
  if (it == methods_.end() && key == std::pair<std::string, std::string>{"file", "read"}) {
    const auto path = call.args.find("path");
    const auto file = path != call.args.end() && path->is_string() ? files_.find(path->get<std::string>()) : files_.end();
    if (!call.args.contains("base64") || !call.args["base64"].is_number_integer() || call.args["base64"] != 0) {
      Violation("file read without \"base64\" 0: " + call.args.dump());
    }
    if (file == files_.end()) {
      return Answer(200, Envelope(call.id, UbusReply{.code = 4, .data = std::nullopt}));
    }
    return Answer(200, Envelope(call.id, UbusReply{.code = 0, .data = nlohmann::json{{"data", file->second}}}));
  }
  if (it == methods_.end() && key == std::pair<std::string, std::string>{"file", "exec"} && !root_.empty()) {
    const nlohmann::json args = call.args;
    // Unlocked so that a long-running program does not block other requests or the test.
    lock.Unlock();
    return Answer(200, Envelope(call.id, Exec(args)));
  }
  if (it == methods_.end()) {
    return Answer(200, Envelope(call.id, UbusReply{.code = 3, .data = std::nullopt}));  // not found
  }
  // Copied out of the map before unlocking, so Handle may replace it while it runs. With mu_ free
  // the handler may also call the double's own methods, such as SetFile or ExpireSessions, without
  // a deadlock.
  UbusMethod method = it->second;
  const nlohmann::json args = call.args;
  lock.Unlock();
  return Answer(200, Envelope(call.id, method(args)));
}

}  // namespace tarvo::testing
