/*
 * Builds a scanner from two servers: a plain HTTP one that hands out the scanner's certificate,
 * and a TLS gRPC one that lists and streams the scans a test sets. Start makes the certificates
 * first because both servers need them, then brings up HTTP and, unless told not to, gRPC. The
 * gRPC handlers share the scan list and the count of held reads with the test, both under mu_. On
 * destruction the read gate has to open before the gRPC server is stopped.
 */
#include "testing/leica/scanner_double.h"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "api/blk/scanlibrary/scanlibrary.pb.h"

namespace tarvo::testing {
namespace {

namespace library = api::blk::scanlibrary;

// The result of create_directories is not looked at: without the directory the open fails, and the
// stream's state reports it. The stream is closed before it is tested, so that a failed flush
// counts too.
Status WriteText(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    return Fail("scanner double: cannot write {}", path.string());
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<ScannerDouble>> ScannerDouble::Start(Options options) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ScannerDouble> scanner(new ScannerDouble());
  // The scanner's own certificate is its own authority: the agent trusts
  // exactly what the page serves.
  scanner->scanner_ = internal::MakeSignedCert(options.common_name.c_str(), 7,
                                               {{NID_subject_alt_name, "DNS:" + options.common_name},
                                                {NID_basic_constraints, "critical,CA:TRUE"}},
                                               nullptr);
  scanner->integrator_root_ = MakeTestRoot();
  scanner->client_ = internal::MakeSignedCert("tarvo integrator", 8,
                                              {{NID_basic_constraints, "critical,CA:FALSE"},
                                               {NID_ext_key_usage, "clientAuth"}},
                                              &scanner->integrator_root_);
  // The client's certificate comes first and its issuer after it, the order in which TLS expects a
  // chain.
  scanner->chain_pem_ = scanner->client_.cert_pem + scanner->integrator_root_.cert_pem;

  auto web = RestDouble::StartAt(options.host, options.http_port);
  if (!web) {
    return Fail(web.error());
  }
  scanner->web_ = std::move(*web);
  scanner->web_->Handle("GET", "/ssl_cert.pem", [pem = scanner->scanner_.cert_pem](const HttpRequest&) {
    return HttpResponse{.status = 200, .body = pem, .content_type = "application/x-pem-file", .headers = {}};
  });
  // Here server_ stays null: has_grpc() is then false and server() must not be called.
  if (options.without_grpc) {
    return scanner;
  }
  GrpcDouble::Options grpc;
  grpc.host = options.host;
  grpc.port = options.grpc_port;
  // The scanner answers only calls addressed to its own name.
  grpc.gate = [name = options.common_name](const GrpcDouble::Call& call) -> std::optional<GrpcDouble::Reply> {
    // An empty optional means no objection, and the call goes on to its handler.
    if (call.authority == name) {
      return std::nullopt;
    }
    return GrpcDouble::Reply::Error(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT),
                                    "not this scanner's name: " + call.authority);
  };
  grpc.tls = GrpcDouble::Tls{.cert_pem = scanner->scanner_.cert_pem,
                             .key_pem = scanner->scanner_.key_pem,
                             .client_root_pem = scanner->integrator_root_.cert_pem};
  auto server = GrpcDouble::Start(std::move(grpc));
  if (!server) {
    return Fail(server.error());
  }
  scanner->server_ = std::move(*server);
  // The handlers hold a plain pointer, since the scanner owns the server that owns them. It stays
  // valid because the destructor stops the server before the scans and the mutex go.
  scanner->server_->Handle(kListItems, [raw = scanner.get()](const GrpcDouble::Call&) {
    library::ItemList list;
    const core::MutexLock lock(raw->mu_);
    for (const Scan& scan : raw->scans_) {
      library::ItemInfo* item = list.add_items();
      item->set_path(scan.path);
      // The size listed is that of the content alone; overshoot bytes are not counted in it.
      item->set_size_bytes(scan.content.size());
    }
    return GrpcDouble::Reply::Of(list);
  });
  scanner->server_->Handle(kReadItem, [raw = scanner.get()](const GrpcDouble::Call& call) { return raw->Read(call); });
  return scanner;
}

ScannerDouble::~ScannerDouble() {
  // A held read goes on, so that the server can stop.
  read_gate_.Open();
  server_.reset();
  web_.reset();
}

Status ScannerDouble::WriteIntegratorFiles(const std::string& dir) const {
  // The key is written after the chain, and not at all when the chain fails.
  if (auto written = WriteText(std::filesystem::path(dir) / kChainFile, chain_pem_); !written) {
    return written;
  }
  return WriteText(std::filesystem::path(dir) / kKeyFile, client_.key_pem);
}

void ScannerDouble::SetScans(std::vector<Scan> scans) {
  const core::MutexLock lock(mu_);
  scans_ = std::move(scans);
}

std::size_t ScannerDouble::Holding() const {
  const core::MutexLock lock(mu_);
  return holding_;
}

GrpcDouble::Reply ScannerDouble::Read(const GrpcDouble::Call& call) {
  library::ReadItemRequest request;
  if (!call.Request(request)) {
    return GrpcDouble::Reply::Error(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT), "request does not parse");
  }
  {
    // The lock covers just the count and is released before the gate, so that Holding() and
    // SetScans() still work while a read waits there.
    const core::MutexLock lock(mu_);
    ++holding_;
  }
  read_gate_.Pass();
  const core::MutexLock lock(mu_);
  --holding_;
  // The scan is looked up after the gate, so a held read sees the scans set while it waited. Among
  // equal paths the first one answers.
  const auto scan = std::find_if(scans_.begin(), scans_.end(),
                                 [&](const Scan& s) { return s.path == request.path(); });
  if (scan == scans_.end()) {
    return GrpcDouble::Reply::Error(static_cast<int>(grpc::StatusCode::NOT_FOUND), "no such item: " + request.path());
  }
  library::ReadItemResponse chunk;
  const std::size_t offset = request.offset();
  if (offset < scan->empty_from) {
    std::size_t length = request.length();
    if (scan->chunk != 0) {
      length = std::min(length, scan->chunk);
    }
    if (offset < scan->content.size()) {
      chunk.set_data(scan->content.substr(offset, length));
    }
    // Filler takes up what the content left of the length, up to overshoot bytes. With 10 bytes of
    // content, chunk 4 and overshoot 3, a read of 100 at offset 8 gets 2 bytes and 2 '!'; a read
    // at offset 12 gets 3 '!'. The overshoot is applied per read, and empty_from ends it.
    if (chunk.data().size() < length && scan->overshoot != 0) {
      chunk.mutable_data()->append(std::min(length - chunk.data().size(), scan->overshoot), '!');
    }
  }
  // A second message the client has not asked for.
  library::ReadItemResponse more;
  more.set_data("more");
  return GrpcDouble::Reply::Stream({&chunk, &more});
}

}  // namespace tarvo::testing
