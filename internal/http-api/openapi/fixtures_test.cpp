// The fixture documents read by another parser: each is first checked
// against the official meta-schema of its version (so that it is a real
// document, not our reading of one), then resolved by
// @apidevtools/swagger-parser; every operation's parameter, body and response
// schemas must be the same JSON values in our model.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/http-api/openapi/document.h"
#include "internal/http-api/openapi/model.h"
#include "testing/support/peer_cache.h"

namespace tarvo::http_api::openapi {
namespace {

using nlohmann::json;

// The name "openapi-3.1.0.json" is also compared literally in the meta-schema test, so renaming
// that fixture means changing both places.
const std::vector<std::string> kFixtures = {"swagger-2.0.json", "swagger-2.0.yaml", "openapi-3.0.3.yaml",
                                            "openapi-3.1.0.json"};

std::string Fixture(const std::string& name) { return std::string(TARVO_HTTP_API_TESTDATA) + "/" + name; }

struct CommandRun {
  int status = -1;
  std::string out;
};

// Runs the text through the shell and captures standard output only; a caller that wants error
// output too must add its own redirection. The status stays -1 when the pipe cannot be opened and
// is also -1 when the shell did not exit normally, for example when a signal killed it.
CommandRun Command(const std::string& cmd) {
  CommandRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  std::array<char, 65536> buf{};
  std::size_t n = 0;
  // Read to the end of the output before closing, so that a command printing more than the pipe
  // holds is not cut off while still writing.
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    r.out.append(buf.data(), n);
  }
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string PeersDir() { return ::tarvo::testing::PeerCacheDir() + "/openapi-peers"; }

// A file that cannot be opened reads as empty text, not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits a JSON pointer into its unescaped tokens. The scan starts at 1 to pass over the leading
// slash: "/paths/~1pets/get" gives "paths", "/pets" and "get". An empty pointer gives no tokens
// and so means the whole document.
std::vector<std::string> Tokens(const std::string& pointer) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= pointer.size()) {
    std::size_t slash = pointer.find('/', start);
    if (slash == std::string::npos) {
      slash = pointer.size();
    }
    std::string t = pointer.substr(start, slash - start);
    // The "~1" pass has to come before the "~0" pass. In the other order the escaped text "~01"
    // would first become "~1" and then wrongly "/", where "~1" is meant.
    for (std::size_t i; (i = t.find("~1")) != std::string::npos;) {
      t.replace(i, 2, "/");
    }
    for (std::size_t i; (i = t.find("~0")) != std::string::npos;) {
      t.replace(i, 2, "~");
    }
    out.push_back(t);
    start = slash + 1;
  }
  return out;
}

// The other parser leaves every reference to a recursive schema unresolved,
// where ours resolves it until it would lead back into a schema being
// resolved. Its own resolved copy of the target stands in for such a
// reference, until a reference leads back into a target already taken.
json Expand(const json& value, const json& document, std::vector<std::string>& chain) {
  if (value.is_object()) {
    auto ref = value.find("$ref");
    if (ref != value.end() && ref->is_string() && ref->get<std::string>().starts_with("#/")) {
      // Dropping the "#" leaves the pointer: "#/definitions/Pet" becomes "/definitions/Pet". The
      // target replaces the whole object, so members beside "$ref" are not kept.
      const std::string target = ref->get<std::string>().substr(1);
      for (const auto& outer : chain) {
        // A target that contains one being expanded counts as leading back too. While
        // "/definitions/Node/properties/next" is on the chain, a reference to "/definitions/Node"
        // is left as it stands, since expanding it would reach the same place again.
        if (outer == target || outer.starts_with(target + "/")) {
          return value;
        }
      }
      const json* at = &document;
      for (const auto& t : Tokens(target)) {
        at = &(*at)[t];
      }
      // The target is on the chain only while its own content is expanded. Two sibling references
      // to one schema are therefore both expanded; only a nested one stops.
      chain.push_back(target);
      json out = Expand(*at, document, chain);
      chain.pop_back();
      return out;
    }
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = Expand(it.value(), document, chain);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) {
      out.push_back(Expand(v, document, chain));
    }
    return out;
  }
  return value;
}

// Going through text gives the plain json type the peer's output is parsed into, whose object
// comparison ignores member order. A missing schema becomes null.
json Plain(const std::optional<Tree>& t) { return t ? json::parse(t->dump()) : json(nullptr); }

// Our model's reading in the shape the script prints.
json Ours(const Ordered<PathItem>& paths, bool v2) {
  json out = json::object();
  for (const auto& [path, item] : paths) {
    for (const auto& [method, op] : item.Operations) {
      json entry = {{"parameters", json::array()}, {"body", json::object()}, {"responses", json::object()}};
      for (const Parameter& p : op.Parameters) {
        entry["parameters"].push_back({{"in", p.In}, {"name", p.Name}, {"schema", Plain(p.Schema)}});
        // A Swagger 2.0 body is a parameter, so it shows up twice: in the parameter list and under
        // "body" by its name. In OpenAPI 3 the keys of "body" are media types.
        if (v2 && p.In == "body") {
          entry["body"][p.Name] = Plain(p.Schema);
        }
      }
      if (op.Body) {
        for (const auto& [type, media] : op.Body->Content) {
          entry["body"][type] = Plain(media.Schema);
        }
      }
      for (const auto& [code, resp] : op.Responses) {
        if (v2) {
          entry["responses"][code] = Plain(resp.Schema);
        } else {
          json content = json::object();
          for (const auto& [type, media] : resp.Content) {
            content[type] = Plain(media.Schema);
          }
          entry["responses"][code] = content;
        }
      }
      // One flat key for each operation, such as "get /pets", so that both sides can be compared
      // without walking paths and methods separately.
      out[method + " " + path] = entry;
    }
  }
  return out;
}

TEST(Fixtures, AreValidAgainstTheOfficialMetaSchemas) {
  // Without the Python modules or the schema file the test is skipped, so a machine lacking them
  // does not report a failure.
  if (std::system("/usr/bin/python3 -c 'import jsonschema, yaml' 2>/dev/null") != 0 ||
      std::system("test -f /usr/share/openapi-specification/schemas/v3.0/schema.json") != 0) {
    GTEST_SKIP() << "python3-jsonschema or openapi-specification not installed";
  }
  for (const auto& f : kFixtures) {
    const CommandRun r = Command("/usr/bin/python3 " + std::string(TARVO_HTTP_API_PEER_SCRIPTS) + "/validate_openapi.py " +
                          Fixture(f) + " 2>&1");
    // The package has no meta-schema of 3.1; the other parser checks that
    // one against its own.
    EXPECT_EQ(r.status, f == "openapi-3.1.0.json" ? 2 : 0) << f << ": " << r.out;
  }
}

TEST(Fixtures, ResolveAsAnotherParserResolvesThem) {
  const std::string peers = PeersDir();
  if (std::system("command -v node >/dev/null 2>&1") != 0 ||
      std::system(("test -d " + peers + "/node_modules/@apidevtools/swagger-parser").c_str()) != 0) {
    GTEST_SKIP() << "node or @apidevtools/swagger-parser (scripts/install-deps) not installed";
  }
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f);
    // Standard error is not merged in here, unlike in the validation test, because the output is
    // parsed as JSON.
    const CommandRun r = Command("OPENAPI_PEERS_DIR=" + peers + " node " + std::string(TARVO_HTTP_API_PEER_SCRIPTS) +
                          "/openapi_dereference.js " + Fixture(f));
    ASSERT_EQ(r.status, 0) << r.out;
    const json peer = json::parse(r.out);
    auto doc = Parse(ReadAll(Fixture(f)));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    const bool v2 = VersionText(*doc) == "2.0";
    json ours;
    if (v2) {
      auto built = BuildV2(*doc);
      // A model with errors is not to be used, so comparing it would say nothing.
      ASSERT_TRUE(built.Errors.empty());
      ours = Ours(built.Model.Paths, true);
    } else {
      auto built = BuildV3(*doc);
      ASSERT_TRUE(built.Errors.empty());
      ours = Ours(built.Model.Paths, false);
    }
    std::vector<std::string> chain;
    // References left in the peer's operations are looked up in the peer's own document, never in
    // ours.
    const json want = Expand(peer["operations"], peer["document"], chain);
    // Equal sizes, together with the check that each wanted key is present, prove that both sides
    // have the same operations; an extra one of ours fails here.
    ASSERT_EQ(ours.size(), want.size());
    for (auto it = want.begin(); it != want.end(); ++it) {
      ASSERT_TRUE(ours.contains(it.key())) << it.key();
      // A mismatch does not stop the loop, so one run lists each differing operation of the
      // fixture.
      EXPECT_EQ(ours[it.key()], it.value()) << it.key() << "\nours: " << ours[it.key()].dump()
                                            << "\npeer: " << it.value().dump();
    }
  }
}

}  // namespace
}  // namespace tarvo::http_api::openapi
