/*
 * Implements ASCII case folding and trimming, Base64 in both directions, boolean parsing, and MD5
 * through OpenSSL. Base64Decode builds a reverse table for the chosen alphabet and hands it to a
 * strict or a lenient decoder, which report the offending byte through Illegal. Bad text comes
 * back as an error Result, while an MD5 digest that cannot start or finish goes to core::Fatal.
 * The one-shot MD5 functions keep no state; an Md5 object owns an OpenSSL context that is started
 * in the constructor and again by each Sum.
 */
#include "corelib/strings/strings.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "corelib/core/fatal.h"

namespace tarvo::strings {

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view AlphabetOf(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kUrl ? kUrlAlphabet : kStandardAlphabet;
}

// The value of each byte in the alphabet, -1 for a byte outside it.
std::array<int, 256> DecodeTable(std::string_view alphabet) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps bytes 0x80-0xFF from becoming negative indexes where char is signed.
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return value;
}

std::unexpected<Error> Illegal(std::size_t at) { return Fail("illegal base64 data at input byte {}", at); }

// Padded text: whole groups of four, "=" only as the last one or two
// characters ("xx==" or "xxx=").
Result<std::string> DecodePadded(std::string_view text, const std::array<int, 256>& value) {
  // A broken length is reported at the start of the incomplete group: 5 characters give 5 - 1 = 4.
  if (text.size() % 4 != 0) {
    return Illegal(text.size() - text.size() % 4);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" counts as padding only in the last two places of the last group. Elsewhere it goes on
      // to the table, which holds -1 for it, and is refused.
      if (c == '=' && last && k >= 2) {
        if (k == 2 && text[i + 3] != '=') {
          return Illegal(i + 2);
        }
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) {
        return Illegal(i + k);
      }
      v[k] = value[static_cast<unsigned char>(c)];
      if (v[k] < 0) {
        return Illegal(i + k);
      }
    }
    // Four 6-bit values make 24 bits. "Zg==" gives 25 and 32, so n is 0x660000, and with two pads
    // only the top byte 0x66, "f", is written.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 0xFF);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 0xFF);
    }
  }
  return out;
}

// Text with or without padding: "=" present makes the padded length rule hold.
Result<std::string> DecodeUnpadded(std::string_view text, const std::array<int, 256>& value) {
  std::size_t len = text.size();
  while (len > 0 && text[len - 1] == '=') {
    --len;
  }
  // Padding that was stripped must have filled its group: "Zg=" fails because 3 is no multiple of
  // four, "Z===" because three "=" are too many.
  if (len != text.size() && (text.size() % 4 != 0 || text.size() - len > 2)) {
    return Illegal(len);
  }
  // One character beyond the full groups carries 6 bits, too few for a byte.
  if (len % 4 == 1) {
    return Illegal(len - 1);
  }
  std::string out;
  out.reserve(len * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = value[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Illegal(i);
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // count is the number of bits not yet written, and is below 8 after each round. For "Zg" it
    // goes 6, 12, then 4 once "f" is out; those four leftover bits are dropped.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  // An s that is empty or made up of chars alone gives a default view that does not point into s.
  // Otherwise the result shares the memory of s and must not outlive it.
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view Trim(std::string_view s, std::string_view chars) { return TrimRight(TrimLeft(s, chars), chars); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ToLower(c);
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = ToUpper(c);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view table = AlphabetOf(alphabet);
  const bool pad = padding == Base64Padding::kRequired;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Going through unsigned char stops a byte such as 0xFB from sign-extending and overwriting its
  // neighbours in n.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left go to the top of the 24 bits, with zeros below. "fo" gives n =
    // 0x666F00 and the values 25, 38 and 60: "Zm8", then one "=" if padded.
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) {
      n |= byte(i + 1) << 8;
    }
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    if (rest == 2) {
      out += table[(n >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) {
      out += '=';
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  const auto value = DecodeTable(AlphabetOf(alphabet));
  return padding == Base64Padding::kRequired ? DecodePadded(text, value) : DecodeUnpadded(text, value);
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const std::string_view word : kTrue) {
    if (text == word) {
      return true;
    }
  }
  for (const std::string_view word : kFalse) {
    if (text == word) {
      return false;
    }
  }
  return Fail("parsing {:?}: invalid syntax", text);
}

std::string Md5Hex(std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789abcdef";
  const std::string digest = Md5Sum(bytes);
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const char c : digest) {
    const auto b = static_cast<unsigned char>(c);
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string Md5Sum(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    core::Fatal("MD5 digest failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Defined here so that the header needs no OpenSSL types. EVP_MD_CTX_free accepts null, so a State
// without a context can be destroyed.
struct Md5::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// A context that only runs out of memory or meets a library without MD5 can
// fail to start; neither leaves a digest to give.
void StartMd5(EVP_MD_CTX* context) {
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
    core::Fatal("MD5 digest failed to start");
  }
}

}  // namespace

Md5::Md5() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  StartMd5(state_->context);
}

// Defaulted here because unique_ptr can delete State only where that type is complete.
Md5::~Md5() = default;

void Md5::Update(std::string_view bytes) {
  if (!bytes.empty()) {
    EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
  }
}

std::string Md5::Sum() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) {
    core::Fatal("MD5 digest failed");
  }
  // A finished context takes no more data until it is initialised again. The digest is already in
  // the local array, so the restart does not touch it.
  StartMd5(state_->context);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace tarvo::strings
