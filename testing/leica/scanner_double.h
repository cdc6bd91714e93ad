// A stand-in for a laser scanner in tests: its gRPC API over TLS on the
// scripted gRPC double (testing/grpc-double), requiring a client certificate
// of the integrator root and answering only calls addressed to its common
// name (others get INVALID_ARGUMENT), and its own certificate served as PEM
// over plain HTTP at "/ssl_cert.pem" on the REST double
// (testing/rest_double.h).
//
//   auto scanner = ScannerDouble::Start({}).value();   // 127.0.0.1:8091 and :80
//   scanner->WriteIntegratorFiles(resources);          // the agent's pair
//   scanner->server().Answer(ScannerDouble::kGetCaptureStatus, status);
//   scanner->SetScans({{"/scan-data/scans/a", std::string(200000, 'x')}});
//
// Every certificate and key is made at Start for the run; nothing is kept in
// the tree. The fixed ports mean a test runs the double inside a network
// namespace of its own (testing/support/network_namespace.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/grpc-double/grpc_double.h"
#include "testing/rest_double.h"
#include "testing/support/gate.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {

class ScannerDouble {
 public:
  static constexpr const char* kGetCaptureStatus = "/api.blk.Capture/GetCaptureStatus";
  static constexpr const char* kStartCapture = "/api.blk.Capture/StartCapture";
  static constexpr const char* kStopCapture = "/api.blk.Capture/StopCapture";
  static constexpr const char* kBeginStaticPose = "/api.blk.CaptureAnnotations/BeginStaticPose";
  static constexpr const char* kEndStaticPose = "/api.blk.CaptureAnnotations/EndStaticPose";
  static constexpr const char* kGetAPIVersion = "/api.blk.About/GetAPIVersion";
  static constexpr const char* kGetSoftwareInfo = "/api.blk.About/GetSoftwareInfo";
  static constexpr const char* kGetHardwareInfo = "/api.blk.About/GetHardwareInfo";
  static constexpr const char* kGetCalibrationInfo = "/api.blk.About/GetCalibrationInfo";
  static constexpr const char* kGetManufactureInfo = "/api.blk.About/GetManufactureInfo";
  static constexpr const char* kDeviceState = "/api.blk.Device/DeviceState";
  static constexpr const char* kGetFaultReport = "/api.blk.Fault/GetFaultReport";
  static constexpr const char* kAcknowledgeFault = "/api.blk.Fault/AcknowledgeFault";
  static constexpr const char* kGetPowerStatus = "/api.blk.Power/GetPowerStatus";
  static constexpr const char* kReboot = "/api.blk.System/Reboot";
  static constexpr const char* kGetDiskStatus = "/api.blk.Storage/GetDiskStatus";
  static constexpr const char* kListItems = "/api.blk.scanlibrary.ScanLibrary/ListItems";
  static constexpr const char* kReadItem = "/api.blk.scanlibrary.ScanLibrary/ReadItem";

  // The integrator pair's file names under the agent's resource directory.
  static constexpr const char* kChainFile = "certificates/blkarc_integrators.cacert.pem";
  static constexpr const char* kKeyFile = "certificates/blkarc_integrators.cakey.pem";

  struct Options {
    std::string host = "127.0.0.1";
    // 0: ports the system chooses (for tests of the double itself).
    int grpc_port = 8091;
    int http_port = 80;
    // The scanner certificate's subject common name (and DNS name).
    std::string common_name = "blkarc-scanner";
    // Serve the certificate page only (nothing listens for gRPC).
    bool without_grpc = false;
  };

  // One scan of the library: its path, its content and the largest chunk
  // the double answers a read with (the request's length when 0).
  struct Scan {
    std::string path;
    std::string content;
    std::size_t chunk = 0;
    // Bytes the double answers beyond the content's end (a scanner that
    // sends more than it listed); 0 for none.
    std::size_t overshoot = 0;
    // A read at or past this offset answers no data; npos for never.
    std::size_t empty_from = std::string::npos;
  };

  static Result<std::unique_ptr<ScannerDouble>> Start(Options options);
  ~ScannerDouble();

  // The certificate the page serves, its key and its SHA-256 fingerprint
  // (lower-case hexadecimal).
  const TestCert& scanner_cert() const { return scanner_; }
  std::string Fingerprint() const { return CertSHA256Hex(scanner_); }
  // The integrator chain (client certificate, then its root) and key.
  const std::string& integrator_chain_pem() const { return chain_pem_; }
  const std::string& integrator_key_pem() const { return client_.key_pem; }
  // Writes the integrator pair below dir, as the agent's resource directory
  // holds it.
  Status WriteIntegratorFiles(const std::string& dir) const;

  // Scans the library lists (in this order) and reads: ListItems answers
  // their paths and sizes, ReadItem answers each read from its scan. A read
  // stream answers two messages, the chunk and one more, so a client that
  // takes only the first must end the stream itself.
  void SetScans(std::vector<Scan> scans);
  // Reads wait here while it is closed (count the held ones with Holding()).
  Gate& read_gate() { return read_gate_; }
  std::size_t Holding() const;

  GrpcDouble& server() { return *server_; }
  RestDouble& web() { return *web_; }
  bool has_grpc() const { return server_ != nullptr; }

 private:
  ScannerDouble() = default;
  GrpcDouble::Reply Read(const GrpcDouble::Call& call);

  TestCert scanner_;
  TestCert integrator_root_;
  TestCert client_;
  std::string chain_pem_;
  mutable core::Mutex mu_;
  std::vector<Scan> scans_ TARVO_GUARDED_BY(mu_);
  std::size_t holding_ TARVO_GUARDED_BY(mu_) = 0;
  Gate read_gate_;
  std::unique_ptr<RestDouble> web_;
  std::unique_ptr<GrpcDouble> server_;  // last: stopped first
};

}  // namespace tarvo::testing
