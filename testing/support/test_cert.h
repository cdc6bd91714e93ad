// Test support: a self-signed certificate for 127.0.0.1 and localhost, made
// for this run (no key is kept in the tree). It serves TLS test servers
// (cpp-httplib takes the key and certificate objects, gRPC the PEM texts) and
// the clients that trust it (the PEM text as their root).
//
// For servers known by several names: a root made for the run
// (MakeTestRoot) and a server certificate it signs for a list of names
// (MakeServerCert); clients trust the root's PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct TestCert {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string cert_pem;
  std::string key_pem;
};

namespace internal {
inline std::string ReadMemoryBio(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}
}  // namespace internal

// A P-256 key and a certificate valid from an hour ago for a day, marked as
// its own certificate authority so that it can be the client's only root.
inline TestCert MakeTestCert() {
  TestCert tc;
  tc.key.reset(EVP_EC_gen("P-256"));
  tc.cert.reset(X509_new());
  if (!tc.key || !tc.cert) {
    throw std::runtime_error("could not make a test key");
  }
  X509* c = tc.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, tc.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(c, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, tc.key.get(), EVP_sha256());

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), c);
  PEM_write_bio_PrivateKey(key_bio.get(), tc.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  tc.cert_pem = internal::ReadMemoryBio(cert_bio.get());
  tc.key_pem = internal::ReadMemoryBio(key_bio.get());
  return tc;
}

namespace internal {
inline void FillPems(TestCert& tc) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), tc.cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), tc.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  tc.cert_pem = ReadMemoryBio(cert_bio.get());
  tc.key_pem = ReadMemoryBio(key_bio.get());
}

// A P-256 key and a certificate valid from an hour ago for a day, with the
// subject common name and the extensions given, signed by issuer (itself
// when issuer is null).
inline TestCert MakeSignedCert(const char* common_name, long serial,
                               const std::vector<std::pair<int, std::string>>& extensions, const TestCert* issuer) {
  TestCert tc;
  tc.key.reset(EVP_EC_gen("P-256"));
  tc.cert.reset(X509_new());
  if (!tc.key || !tc.cert) {
    throw std::runtime_error("could not make a test key");
  }
  X509* c = tc.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, tc.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : c;
  EVP_PKEY* issuer_key = issuer != nullptr ? issuer->key.get() : tc.key.get();
  X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer_cert, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr) {
      throw std::runtime_error("could not make a test certificate extension: " + value);
    }
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("could not sign a test certificate");
  }
  FillPems(tc);
  return tc;
}
}  // namespace internal

// A certificate authority made for this run, to sign server certificates.
inline TestCert MakeTestRoot() {
  return internal::MakeSignedCert("tarvo test root", 1,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"}},
                                  nullptr);
}

// The certificate and key of PEM texts made elsewhere (a root that a build
// trusts, with its key); empty key and certificate when either does not read
// or the key is not the certificate's.
inline TestCert TestCertFromPem(const std::string& cert_pem, const std::string& key_pem) {
  TestCert tc;
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())),
                                                     BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                    BIO_free);
  if (!cert_bio || !key_bio) {
    return tc;
  }
  tc.cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  tc.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!tc.cert || !tc.key || X509_check_private_key(tc.cert.get(), tc.key.get()) != 1) {
    return TestCert{};
  }
  tc.cert_pem = cert_pem;
  tc.key_pem = key_pem;
  return tc;
}

// A server certificate signed by root, valid for every DNS name given and for
// 127.0.0.1.
inline TestCert MakeServerCert(const TestCert& root, const std::vector<std::string>& dns_names) {
  std::string san;
  for (const std::string& name : dns_names) {
    san += "DNS:" + name + ",";
  }
  san += "IP:127.0.0.1";
  return internal::MakeSignedCert(dns_names.empty() ? "localhost" : dns_names.front().c_str(), 2,
                                  {{NID_subject_alt_name, san},
                                   {NID_basic_constraints, "critical,CA:FALSE"},
                                   {NID_ext_key_usage, "serverAuth"}},
                                  &root);
}

// A self-signed certificate that names no host or address (its common name
// is the text given, no alternative names) and is no certificate authority:
// a device certificate that only pinning can admit.
inline TestCert MakeUnnamedSelfSignedCert(const char* common_name) {
  return internal::MakeSignedCert(common_name, 3, {{NID_basic_constraints, "critical,CA:FALSE"}}, nullptr);
}

// The SHA-256 digest of the certificate's DER bytes as 64 lower-case
// hexadecimal digits.
inline std::string CertSHA256Hex(const TestCert& tc) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(tc.cert.get(), EVP_sha256(), md, &len) != 1) {
    throw std::runtime_error("could not digest a test certificate");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 0x0f]);
  }
  return hex;
}

}  // namespace tarvo::testing
