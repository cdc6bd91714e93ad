/*
 * Fetches the PEM text a scanner serves over HTTP and turns it into the trust side of a TLS
 * channel. Reading goes through one path: a memory BIO over the text, PEM blocks pulled off it one
 * after another, and each block's DER bytes parsed as X.509. The fingerprint check and the root
 * list both start from the same certificate list, so they judge the same set of certificates. The
 * functions share no state of their own, but OpenSSL's error queue belongs to the thread, so
 * failed reads are cleared from it before they can show up in a later message.
 */
#include "internal/leica/connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <array>
#include <filesystem>
#include <memory>
#include <utility>

#include "corelib/files/regular_file.h"
#include "corelib/strings/strings.h"
#include "internal/shared/http/client.h"

namespace tarvo::kinds::leica {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The BIO reads the caller's bytes in place, so the text must outlive it; the explicit length
// means no terminating zero is needed.
Bio ReadBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// The next PEM block of the bio: its type and its decoded bytes; false at
// the end (or at text that is no PEM block).
bool NextBlock(BIO* bio, std::string& type, std::string& der) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Text before a BEGIN line is skipped. On failure nothing has been allocated, so the early
  // return has nothing to free, but an error stays queued for the caller to clear.
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    return false;
  }
  type = name;
  der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return true;
}

// d2i_X509 moves the pointer it is given past the bytes it parsed, hence the local p. The result
// is null when the bytes are no certificate.
X509Ptr ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
}

// Takes the oldest queued error, usually the root cause, and drops the rest; the fallback covers
// failures that queue nothing.
std::string OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return std::string(fallback);
  }
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// High half first, in lower case: 0xa7 gives 10 and 7, so "a7".
std::string Hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Result<std::string> GetCertificateFromDevice(const Context& ctx, const std::string& host, const logging::Logger& log) {
  const std::string url = "http://" + host + "/ssl_cert.pem";
  log.trace("sending http GET request to address to acquire certificate...", {{"address", url}});
  auto request = http::NewRequest("GET", url, nullptr);
  if (!request) {
    return Fail(request.error(), "error creating http get request");
  }
  // No time limit of its own: the set-up context bounds the request. The
  // scanner is on the robot's own network, never behind a proxy.
  http::ClientSettings settings;
  settings.ProxyFromEnvironment = false;
  http::Client client(settings);
  auto response = client.Do(ctx, *request);
  if (!response) {
    return Fail(response.error(), "error sending http get request");
  }
  // The body is closed before the result is checked, so a failed read closes it as well.
  auto body = http::ReadAtMost(*response->Body, kMaxCertificateBytes);
  response->Body->Close();
  if (!body) {
    return Fail(body.error(), "error reading response body");
  }
  log.trace("successfully acquired certificate contents", {{"certificate", *body}});
  return std::move(*body);
}

Result<std::string> GetCommonNameFromCertificateContents(std::string_view text, const logging::Logger& log) {
  const Bio bio = ReadBio(text);
  std::string type;
  std::string der;
  if (bio == nullptr || !NextBlock(bio.get(), type, der)) {
    ERR_clear_error();
    return Fail("nil block returned from decoding certificate contents");
  }
  const X509Ptr cert = ParseDer(der);
  if (cert == nullptr) {
    return Fail(Error(OpenSSLError("not an X.509 certificate")), "error parsing certificate");
  }
  // This one-line subject is only for the log and is cut to the buffer; the common name is read
  // from its own entry below.
  std::array<char, 512> subject{};
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject.data(), static_cast<int>(subject.size()));
  log.debug("certificate successfully parsed", {{"certificate", std::string_view(subject.data())}});
  std::string common_name;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The search starts at -1, before the first entry, so the first of several common names is
  // taken. A subject without one yields an empty string, not an error.
  if (const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    // The conversion allocates the buffer and returns its length, negative on failure; freeing the
    // untouched null pointer is then harmless.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length > 0) {
      common_name.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    }
    OPENSSL_free(utf8);
  }
  log.debug("commonName extracted from certificate", {{"commonName", common_name}});
  return common_name;
}

std::vector<std::string> CertificatesOf(std::string_view text) {
  std::vector<std::string> out;
  const Bio bio = ReadBio(text);
  std::string type;
  std::string der;
  while (bio != nullptr && NextBlock(bio.get(), type, der)) {
    // Keys and blocks of other types are passed over, as are certificates that do not parse. A
    // malformed PEM block, however, ends the loop, and blocks after it are not seen.
    if (type == "CERTIFICATE" && ParseDer(der) != nullptr) {
      out.push_back(der);
    }
  }
  // The loop ends on a failed read, which leaves an error queued even when the text was fine.
  ERR_clear_error();
  return out;
}

Status CheckFingerprint(std::string_view text, std::string_view fingerprint) {
  const std::vector<std::string> certificates = CertificatesOf(text);
  // None and several certificates fail with the same message as a wrong digest. The SHA-256 digest
  // is 32 bytes, so the fingerprint has to be 64 hexadecimal digits without separators.
  if (certificates.size() == 1) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(certificates[0].data(), certificates[0].size(), digest.data(), &length, EVP_sha256(), nullptr) ==
            1 &&
        strings::EqualFold(Hex(digest.data(), length), fingerprint)) {
      return Ok();
    }
  }
  return Fail("scanner certificate does not match the configured fingerprint");
}

Result<IntegratorCredentials> GetIntegratorCertCreds(const std::string& resource_dir, std::string_view text) {
  IntegratorCredentials creds;
  auto chain = ::tarvo::files::ReadPemFile(std::filesystem::path(resource_dir) / kChainFile);
  if (!chain) {
    return Fail(chain.error(), "failed to read embedded certificate chain file");
  }
  auto key = ::tarvo::files::ReadPemFile(std::filesystem::path(resource_dir) / kKeyFile);
  if (!key) {
    return Fail(key.error(), "failed to read embedded private key file");
  }
  // The pair must read and belong together before the channel takes it:
  // gRPC would only find out at the first handshake.
  {
    const Bio chain_bio = ReadBio(*chain);
    const Bio key_bio = ReadBio(*key);
    // Only the first certificate of the chain is read here, because it is the one the private key
    // has to match.
    const X509Ptr leaf(PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (leaf == nullptr || pkey == nullptr || X509_check_private_key(leaf.get(), pkey.get()) != 1) {
      return Fail(Error(OpenSSLError("the key is not the chain's first certificate's")),
                  "failed to create TLS certificate from certificate chain and private key");
    }
  }
  for (const std::string& der : CertificatesOf(text)) {
    // CertificatesOf has already parsed these bytes once, so the result is not checked for null
    // again.
    const X509Ptr cert = ParseDer(der);
    const Bio out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory: it is not freed here, and the bytes are copied
    // before the BIO goes away at the end of the turn.
    const long length = BIO_get_mem_data(out.get(), &data);
    creds.roots_pem.append(data, static_cast<std::size_t>(length));
  }
  // gRPC takes an empty root list as "the system's roots": a page without
  // certificates must not widen the trust, so it trusts nothing instead.
  if (creds.roots_pem.empty()) {
    return Fail("the scanner certificate text holds no certificate to trust");
  }
  creds.chain_pem = std::move(*chain);
  creds.key_pem = std::move(*key);
  return creds;
}

}  // namespace tarvo::kinds::leica
