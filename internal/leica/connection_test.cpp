// The set-up's certificate handling and the download's file naming, without
// a scanner: common names, pinned fingerprints, the integrator pair and the
// roots, scan identifiers, file names and their exclusive creation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "internal/leica/connection.h"
#include "internal/leica/download.h"
#include "testing/leica/scanner_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_cert.h"

namespace tarvo::kinds::leica {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TestCert;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// Renames the first certificate block of the PEM text. Both edges are changed because a PEM reader
// refuses a block whose BEGIN and END types differ. The 11 is the length of "CERTIFICATE". The
// text must hold such a block, or replace throws on the failed find.
std::string Named(const std::string& pem, const std::string& type) {
  std::string out = pem;
  for (const char* edge : {"-----BEGIN ", "-----END "}) {
    const auto at = out.find(std::string(edge) + "CERTIFICATE-----");
    out.replace(at, std::string(edge).size() + 11, std::string(edge) + type);
  }
  return out;
}

// Covers both ways to fail: text without a PEM block stops at decoding, while a private key
// decodes as a block and only fails when its bytes are parsed as a certificate.
TEST(LeicaCertificate, CommonNameOfTheFirstBlockOfAnyType) {
  const TestCert scanner = tarvo::testing::internal::MakeSignedCert("scanner-17", 5, {}, nullptr);
  const TestCert other = tarvo::testing::internal::MakeSignedCert("other", 6, {}, nullptr);
  const logging::Logger log;
  struct Case {
    std::string text;
    std::string name_or_error;
    bool ok;
  };
  const Case cases[] = {
      {scanner.cert_pem + other.cert_pem, "scanner-17", true},
      // The block's type is not looked at.
      {Named(scanner.cert_pem, "TRUSTED CERTIFICATE-----"), "scanner-17", true},
      {"<html>not found</html>", "nil block returned from decoding certificate contents", false},
      {"", "nil block returned from decoding certificate contents", false},
      {scanner.key_pem, "error parsing certificate", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto name = GetCommonNameFromCertificateContents(c.text, log);
    ASSERT_EQ(name.has_value(), c.ok) << (name ? *name : name.error().what());
    if (c.ok) {
      EXPECT_EQ(*name, c.name_or_error);
    } else {
      // Compared by prefix, since the parsing error goes on with OpenSSL's own text.
      EXPECT_TRUE(std::string(name.error().what()).starts_with(c.name_or_error)) << name.error().what();
    }
  }
}

// The digest comes from the test support, not from the code under test. Dropping its first digit
// leaves 63, which shows that a partial fingerprint does not match.
TEST(LeicaCertificate, FingerprintPinsExactlyOneCertificate) {
  const TestCert scanner = tarvo::testing::internal::MakeSignedCert("scanner", 5, {}, nullptr);
  const TestCert other = tarvo::testing::internal::MakeSignedCert("other", 6, {}, nullptr);
  const std::string digest = tarvo::testing::CertSHA256Hex(scanner);
  struct Case {
    std::string text;
    std::string fingerprint;
    bool ok;
  };
  const Case cases[] = {
      {scanner.cert_pem, digest, true},
      {scanner.cert_pem, Upper(digest), true},
      {scanner.cert_pem, tarvo::testing::CertSHA256Hex(other), false},
      {scanner.cert_pem, digest.substr(1), false},
      // A second certificate beside the pinned one is refused too.
      {scanner.cert_pem + other.cert_pem, digest, false},
      {"no certificate", digest, false},
  };
  for (const Case& c : cases) {
    const Status checked = CheckFingerprint(c.text, c.fingerprint);
    EXPECT_EQ(checked.has_value(), c.ok) << c.fingerprint;
    if (!checked) {
      EXPECT_EQ(std::string(checked.error().what()), "scanner certificate does not match the configured fingerprint");
    }
  }
}

// The steps build on one directory and their order matters: first empty, then with both files,
// then without the key, then with a foreign key. Each error prefix shows which check refused.
TEST(LeicaCertificate, IntegratorPairAndTheServedRootsOnly) {
  auto scanner = tarvo::testing::ScannerDouble::Start({.host = "127.0.0.1", .grpc_port = 0, .http_port = 0});
  ASSERT_TRUE(scanner) << scanner.error().what();
  const tarvo::testing::TempDir dir;
  // The words around the certificate show that the roots are re-encoded from the parsed
  // certificate instead of copied from the page.
  const std::string text = "junk before\n" + (*scanner)->scanner_cert().cert_pem + "trailing words";

  auto missing = GetIntegratorCertCreds(dir.path(), text);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::string(missing.error().what()).starts_with("failed to read embedded certificate chain file: "))
      << missing.error().what();

  ASSERT_TRUE((*scanner)->WriteIntegratorFiles(dir.path()));
  auto creds = GetIntegratorCertCreds(dir.path(), text);
  ASSERT_TRUE(creds) << creds.error().what();
  EXPECT_EQ(creds->chain_pem, (*scanner)->integrator_chain_pem());
  EXPECT_EQ(creds->key_pem, (*scanner)->integrator_key_pem());
  // The roots are the served certificate alone, without the text around it.
  EXPECT_EQ(creds->roots_pem, (*scanner)->scanner_cert().cert_pem);
  // A page without certificates leaves nothing to trust.
  EXPECT_FALSE(GetIntegratorCertCreds(dir.path(), "no certificate"));

  // The chain file stays, so its read succeeds and the failure has to come from the key.
  fs::remove(fs::path(dir.path()) / kKeyFile);
  auto no_key = GetIntegratorCertCreds(dir.path(), text);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(std::string(no_key.error().what()).starts_with("failed to read embedded private key file: "));

  // A key that is not the chain's.
  std::ofstream(fs::path(dir.path()) / kKeyFile) << tarvo::testing::MakeTestCert().key_pem;
  // Both files can be read again, so this refusal comes from the pair check and not from a missing
  // file.
  auto wrong = GetIntegratorCertCreds(dir.path(), text);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(std::string(wrong.error().what())
                  .starts_with("failed to create TLS certificate from certificate chain and private key: "))
      << wrong.error().what();
}

// The bare "/scan-data/scans" lacks the trailing slash of the prefix and therefore stays whole.
TEST(LeicaDownloadNames, IdentifierAndLocalTimeName) {
  EXPECT_EQ(ScanID("/scan-data/scans/2024-03-07_scan"), "2024-03-07_scan");
  EXPECT_EQ(ScanID("/elsewhere/scan"), "/elsewhere/scan");
  EXPECT_EQ(ScanID("/scan-data/scans"), "/scan-data/scans");
  // Built as local time and converted with mktime, so the expected name holds in whatever time
  // zone the test runs. Months count from 0, so 2 is March, and the -1 lets mktime work out
  // daylight saving itself.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 1;
  local.tm_isdst = -1;
  // The 999 milliseconds must be dropped: rounding would give second 02.
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(999);
  EXPECT_EQ(ScanFileStem(at), "2024-03-07_09-05-01");
}

// Follows the suffix through both kinds of collision: a taken hidden name is met when the file is
// opened, a taken visible name only after the hidden file has been created.
TEST(LeicaDownloadNames, ATakenHiddenOrVisibleNameGetsTheNextSuffix) {
  const tarvo::testing::TempDir dir;
  const fs::path d(dir.path());
  // A leftover hidden file of a crashed download, longer than any scan.
  std::ofstream(d / ".2024-03-07_09-05-01.b2g") << std::string(1000, 'x');
  auto first = CreateHiddenScanFile(dir.path(), "2024-03-07_09-05-01");
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->hidden, (d / ".2024-03-07_09-05-01-1.b2g").string());
  EXPECT_EQ(first->visible, (d / "2024-03-07_09-05-01-1.b2g").string());
  // A visible file of the same second is never replaced.
  std::ofstream(d / "2024-03-07_09-05-01-2.b2g") << "earlier scan";
  // The plain name and -1 are taken as hidden files. For -2 the hidden file can be created, but
  // the visible one exists, so it is given up and -3 is used.
  auto second = CreateHiddenScanFile(dir.path(), "2024-03-07_09-05-01");
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(second->visible, (d / "2024-03-07_09-05-01-3.b2g").string());
  // The hidden file made while trying -2 has to be removed again, or each collision would leave an
  // empty file behind.
  EXPECT_FALSE(fs::exists(d / ".2024-03-07_09-05-01-2.b2g"));
  struct stat info {};
  ASSERT_EQ(::fstat(second->fd, &info), 0);
  // open takes the umask's bits away from 0644. The umask can only be read by setting it, so the
  // lambda sets 0 and puts the old value back at once.
  EXPECT_EQ(info.st_mode & 0777, 0644u & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  ::close(first->fd);
  ::close(second->fd);
  // The leftover still has its full length, so it was neither truncated nor written into.
  EXPECT_EQ(fs::file_size(d / ".2024-03-07_09-05-01.b2g"), 1000u);
  // A missing directory is an error of its own, not a taken name, and is returned without trying
  // further suffixes.
  EXPECT_FALSE(CreateHiddenScanFile((d / "absent").string(), "x"));
}

}  // namespace
}  // namespace tarvo::kinds::leica
