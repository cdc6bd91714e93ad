// Certificates made for one test run of the legged robot's client: the
// robot's root and its server certificate (for 127.0.0.1), the agent's root
// with the agent's client pair, and another pair of that root laid out as an
// installation's default pair ("res/certificates/anymal.crt" and ".key"),
// all written as files below dir.
//
//   AnymalPki pki;
//   auto robot = AnymalDouble::Start({.tls = pki.RobotTls()});
//   ... certPath pki.dir / "agent.crt", keyPath pki.dir / "agent.key",
//       caCertPath pki.dir / "robot-ca.pem", resource directory pki.dir / "res"
#pragma once

#include <filesystem>

#include "testing/grpc-double/grpc_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::testing {

struct AnymalPki {
  TempDir dir;
  TestCert robot_root = MakeTestRoot();
  TestCert robot_cert = MakeServerCert(robot_root, {"robot.test"});
  TestCert agent_root = MakeTestRoot();
  TestCert agent_cert = internal::MakeSignedCert(
      "agent.test", 5, {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}}, &agent_root);
  TestCert other_cert = internal::MakeSignedCert(
      "other.test", 6, {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}}, &agent_root);

  AnymalPki() {
    WriteFile(dir / "agent.crt", agent_cert.cert_pem);
    WriteFile(dir / "agent.key", agent_cert.key_pem);
    WriteFile(dir / "robot-ca.pem", robot_root.cert_pem);
    std::filesystem::create_directories(dir / "res/certificates");
    WriteFile(dir / "res/certificates/anymal.crt", other_cert.cert_pem);
    WriteFile(dir / "res/certificates/anymal.key", other_cert.key_pem);
  }

  // The robot double's TLS: its server pair, a client certificate of the
  // agent's root required.
  GrpcDouble::Tls RobotTls() const {
    return {.cert_pem = robot_cert.cert_pem, .key_pem = robot_cert.key_pem, .client_root_pem = agent_root.cert_pem};
  }
};

}  // namespace tarvo::testing
