// Test support: a self-signed certificate for 127.0.0.1 and localhost, made
// for this run (no key is kept in the tree). It serves TLS test servers
// (cpp-httplib takes the key and certificate objects, gRPC the PEM texts) and
// the clients that trust it (the PEM text as their root).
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

}  // namespace tarvo::testing
