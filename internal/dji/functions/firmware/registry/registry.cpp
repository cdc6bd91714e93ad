/*
 * Turns a device model and a firmware version into a File by asking the store for the object's
 * attributes. GetFile checks the version, builds the object name, fetches and parses the JSON
 * answer, takes the MD5 from the metadata and puts the public address together without another
 * request. Failures travel back as Result values, with GetFile adding which stage failed. The HTTP
 * client is the one piece of mutable state: Close drops it under the mutex, and each request works
 * on its own reference.
 */
#include "internal/dji/functions/firmware/registry/registry.h"

#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/shared/http/client.h"

namespace tarvo::dji::firmware::registry {

const ErrorKind ErrInvalidVersion("invalid firmware version");

namespace {

using nlohmann::json;

// An attributes answer is a small JSON object; anything larger is refused.
constexpr std::size_t kMaxAttributes = 1 << 20;
constexpr std::size_t kMaxVersion = 64;

// ASCII letters and digits, whatever the locale.
bool AlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Every byte but the unreserved ones as %XX, so that the name is one path
// segment ("/" too).
std::string EscapeSegment(const std::string& s) {
  std::string out;
  for (const char c : s) {
    // char may be signed; without the cast a byte such as 0xC3 would turn negative and widen to
    // "%FFFFFFC3" instead of "%C3".
    const auto u = static_cast<unsigned char>(c);
    if (AlphaNum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(u));
    }
  }
  return out;
}

// The attributes the registry uses, read from the API's object resource.
struct Attributes {
  std::string Name;
  std::int64_t Size = 0;
  // Empty when the answer has no metadata or a null one, which localMD5 reports differently from a
  // map that lacks the key.
  std::optional<std::map<std::string, std::string>> Metadata;
};

Result<Attributes> ParseAttributes(const std::string& body) {
  // The API's answer: outside text.
  const auto parsed = canonical_json::Parse(body);
  if (!parsed || !parsed->is_object()) {
    return Fail("object attributes are not a JSON object");
  }
  const json& j = *parsed;
  Attributes a;
  if (auto it = j.find("name"); it != j.end() && it->is_string()) {
    a.Name = it->get<std::string>();
  } else {
    return Fail("object attributes have no name");
  }
  // The API writes 64-bit numbers as decimal texts.
  auto size = j.find("size");
  if (size == j.end() || !size->is_string()) {
    return Fail("object size is not a decimal text");
  }
  const std::string& text = size->get_ref<const std::string&>();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), a.Size);
  // from_chars stops at the first character it can't use, so "12a" is caught by the end check, a
  // value beyond 64 bits by ec, and "-5", which parses, by the sign check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || a.Size < 0) {
    return Fail("object size is not a decimal text: {}", text);
  }
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("object metadata is not an object");
    }
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : it->items()) {
      // One value that is not a text fails the whole answer, even under a key other than
      // "local-md5".
      if (!value.is_string()) {
        return Fail("object metadata value of {} is not a text", key);
      }
      metadata[key] = value.get<std::string>();
    }
    a.Metadata = std::move(metadata);
  }
  return a;
}

// The three failures stay distinct so that the error tells an object without metadata from one
// whose MD5 is missing or blank.
Result<std::string> localMD5(const Attributes& a) {
  if (!a.Metadata) {
    return Fail("metadata is nil");
  }
  auto it = a.Metadata->find("local-md5");
  if (it == a.Metadata->end()) {
    return Fail("key not found");
  }
  if (it->second.empty()) {
    return Fail("value is empty");
  }
  return it->second;
}

class RegistryImp final : public Registry {
 public:
  explicit RegistryImp(Options options)
      : options_(std::move(options)), client_(std::make_shared<http::Client>(Settings())) {}

  Status Close() override {
    // Drops only the registry's own reference. A GetFile already under way holds another, so the
    // client lives until that request ends. A second Close finds nothing to drop and succeeds too.
    const core::MutexLock lock(mu_);
    client_.reset();
    return Ok();
  }

  Result<File> GetFile(const Context& ctx, const system::DeviceModel& model, const std::string& version) override {
    // Must come before objectName, which puts the version into the name unchecked.
    if (!ValidVersion(version)) {
      return Fail(Error(ErrInvalidVersion), "failed to get object attributes");
    }
    const std::string name = objectName(model, version);
    auto attrs = attributes(ctx, name);
    if (!attrs) {
      return Fail(std::move(attrs.error()), "failed to get object attributes");
    }
    auto md5 = localMD5(*attrs);
    if (!md5) {
      return Fail(std::move(md5.error()), "failed to get MD5");
    }
    // The address is built from the requested model and version, while the size and name come from
    // the store's answer.
    return File{publicURL(options_.PublicBase, model, version), *md5, attrs->Size, attrs->Name};
  }

 private:
  // Static because it runs in the constructor's initializer list, before the object is complete.
  static http::ClientSettings Settings() {
    http::ClientSettings s = http::DefaultClientSettings();
    s.MaxIdleConnections = 4;
    return s;
  }

  Result<Attributes> attributes(const Context& ctx, const std::string& name) {
    std::shared_ptr<http::Client> client;
    {
      // Held just for the copy of the pointer, so that slow requests neither block each other nor
      // delay Close.
      const core::MutexLock lock(mu_);
      client = client_;
    }
    if (client == nullptr) {
      return Fail("registry is closed");
    }
    auto request = http::NewRequest(
        "GET", fmt::format("{}/storage/v1/b/{}/o/{}", options_.APIBase, kBucket, EscapeSegment(name)), nullptr);
    if (!request) {
      return Fail(std::move(request.error()));
    }
    auto response = client->Do(ctx, *request);
    if (!response) {
      return Fail(std::move(response.error()));
    }
    std::string body;
    char buf[8192];
    while (true) {
      auto n = response->Body->Read(buf, sizeof buf);
      if (!n) {
        return Fail(std::move(n.error()));
      }
      if (*n == 0) {
        break;
      }
      body.append(buf, *n);
      // Checked after each chunk, so at most 8192 bytes beyond the limit are ever held; a body of
      // exactly 1048576 bytes still passes.
      if (body.size() > kMaxAttributes) {
        response->Body->Close();
        return Fail("object attributes are larger than {} bytes", kMaxAttributes);
      }
    }
    response->Body->Close();
    // The status is judged after the body is read, so an oversized error page is reported by its
    // size. Only a 200 answer reaches the parser.
    if (response->StatusCode == 404) {
      return Fail("object doesn't exist");
    }
    if (response->StatusCode != 200) {
      return Fail("unexpected status {}", response->StatusCode);
    }
    return ParseAttributes(body);
  }

  const Options options_;
  core::Mutex mu_;
  std::shared_ptr<http::Client> client_ TARVO_GUARDED_BY(mu_);
};

void Override(tarvo::types::Config& config, std::string_view key, std::string& target) {
  if (!config.Exists(key)) {
    return;
  }
  // A key that exists but is empty leaves the target as it was.
  if (auto value = config.String(key); !value.empty()) {
    target = std::move(value);
  }
}

}  // namespace

void to_json(nlohmann::json& j, const File& f) {
  j = json{{"url", f.URL}, {"md5", f.MD5}, {"size", f.Size}, {"name", f.Name}};
}

void from_json(const nlohmann::json& j, File& f) {
  // Clears a reused target first, so that members absent from the JSON don't keep old values; null
  // gives an empty File.
  f = File{};
  if (j.is_null()) {
    return;
  }
  if (auto it = j.find("url"); it != j.end() && !it->is_null()) {
    f.URL = it->get<std::string>();
  }
  if (auto it = j.find("md5"); it != j.end() && !it->is_null()) {
    f.MD5 = it->get<std::string>();
  }
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    f.Size = it->get<std::int64_t>();
  }
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    f.Name = it->get<std::string>();
  }
}

const schema::JsonObject& FileSchema() {
  // Built once, on the first call; later calls return a reference to the same object. Its keys
  // must match those of to_json.
  static const schema::JsonObject schema = schema::JsonObject()
                                               .WithProperty("url", schema::JsonString())
                                               .WithProperty("md5", schema::JsonString())
                                               .WithProperty("size", schema::JsonInt())
                                               .WithProperty("name", schema::JsonString());
  return schema;
}

Options OptionsFromContext(const Context& ctx) {
  Options options;
  auto registry = dependency::FromContext(ctx);
  // Without a dependency registry or a Config in it, the defaults are returned unchanged.
  auto config = registry == nullptr ? nullptr : dependency::GetFromRegistry<tarvo::types::Config>(*registry);
  if (config != nullptr) {
    Override(*config, "dji-firmware-api-url", options.APIBase);
    Override(*config, "dji-firmware-download-url", options.PublicBase);
  }
  return options;
}

Result<std::shared_ptr<Registry>> New(const Context&, Options options) {
  // Building the HTTP client may throw; callers get a failed Result instead of the exception.
  try {
    return std::shared_ptr<Registry>(std::make_shared<RegistryImp>(std::move(options)));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()), "failed to create Google Cloud storage client");
  }
}

std::string objectName(const system::DeviceModel& model, const std::string& version) {
  // Null for a model that is not an aircraft, so another kind of device with the key "0-67-1"
  // keeps its own name.
  const auto* aircraft = dynamic_cast<const system::AircraftModel*>(&model);
  std::string name = model.Name();
  if (aircraft != nullptr && aircraft->Key() == "0-67-1") {
    name = system::AircraftModel("0-67-0").Name();
  }
  // Only the model name is lowered: "M30" with "1.0-RC" gives "m30/1.0-RC.zip".
  return fmt::format("{}/{}{}", strings::ToLower(name), version, ".zip");
}

// Uses objectName as well, so the address and the attributes request name the same object.
std::string publicURL(const std::string& base, const system::DeviceModel& model, const std::string& version) {
  return fmt::format("{}/{}/{}", base, kBucket, objectName(model, version));
}

bool ValidVersion(const std::string& version) {
  // 64 bytes pass, 65 are refused.
  if (version.empty() || version.size() > kMaxVersion) {
    return false;
  }
  for (const char c : version) {
    if (!AlphaNum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::dji::firmware::registry
