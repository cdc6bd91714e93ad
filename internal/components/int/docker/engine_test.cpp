// What the Engine client and the settings reader decide without an Engine:
// addresses, escaping, references, port notation, the environment, the
// startup containers of the settings.
#include <gtest/gtest.h>

#include "corelib-shared/logging/memory_output.h"
#include "internal/components/int/docker/docker.h"
#include "internal/components/int/docker/engine.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::docker {
namespace {

using nlohmann::json;
using tarvo::testing::ScopedEnv;

// The dot is left alone, so ".." survives, but "/", "?" and "=" become %2F, %3F and %3D. The whole
// name therefore stays one path segment and cannot start a query.
TEST(DockerEngine, PathSegmentsCannotAddressAnotherEndpoint) {
  EXPECT_EQ(PathEscape("web-1.a_b~"), "web-1.a_b~");
  EXPECT_EQ(PathEscape("../../images/create?fromImage=x"), "..%2F..%2Fimages%2Fcreate%3FfromImage%3Dx");
  // A percent sign in the input is escaped itself ("%d" gives "%25d"), so text that already looks
  // escaped is not decoded into something else later.
  EXPECT_EQ(PathEscape("a b#c%d"), "a%20b%23c%25d");
  // The explicit length keeps the NUL byte, since a string built from the literal alone would stop
  // before it and be empty.
  EXPECT_EQ(PathEscape(std::string("\0\xff", 2)), "%00%FF");
}

TEST(DockerEngine, ImageReferences) {
  for (const char* good : {"busybox", "busybox:1.36", "library/busybox:latest", "127.0.0.1:5000/team/app:v1",
                           "localhost/app", "registry.example.com/a/b-c__d.e:1.0-rc",
                           "app@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    EXPECT_TRUE(ValidImageReference(good)) << good;
  }
  // Each entry breaks one rule: uppercase in the repository, an empty tag, a tag that begins with
  // "-", an empty or ".." path component, a query, a digest that is not hex, a port that is not a
  // number.
  for (const char* bad : {"", "Busybox", "app:", "app:-x", "a//b", "app?x=1", "app/../x", "app@sha256:zz", "-app",
                          "app name", "host:port/x"}) {
    EXPECT_FALSE(ValidImageReference(bad)) << bad;
  }
}

TEST(DockerEngine, ContainerPortNotation) {
  struct Case {
    const char* text;
    const char* port;  // null: refused
  };
  // A port without a protocol gets "/tcp". Refused are numbers above 65535, an empty or uppercase
  // protocol, and a range that runs backwards, such as "9-1".
  for (const Case& c : {Case{"80", "80/tcp"}, Case{"53/udp", "53/udp"}, Case{"8000-8010/tcp", "8000-8010/tcp"},
                        Case{"abc", nullptr}, Case{"", nullptr}, Case{"70000", nullptr}, Case{"80/", nullptr},
                        Case{"80/UDP", nullptr}, Case{"9-1", nullptr}}) {
    auto parsed = ParseContainerPort(c.text);
    if (c.port == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, c.port);
    }
  }
}

TEST(DockerEngine, HostsAndTheEnvironment) {
  // Cleared first, so that Docker variables set on the machine running the tests cannot change the
  // defaults checked below. The later blocks override one variable at a time on top of this state.
  ScopedEnv host("DOCKER_HOST", std::nullopt);
  ScopedEnv version("DOCKER_API_VERSION", std::nullopt);
  ScopedEnv certs("DOCKER_CERT_PATH", std::nullopt);
  ScopedEnv verify("DOCKER_TLS_VERIFY", std::nullopt);
  auto defaults = OptionsFromEnvironment();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->host, "unix:///var/run/docker.sock");
  EXPECT_EQ(defaults->apiVersion, "1.41");
  EXPECT_FALSE(defaults->useTLS);

  for (const char* good : {"unix:///run/d.sock", "tcp://10.0.0.2:2376", "tcp://[::1]:2375", "http://dock:80"}) {
    // Fresh options for each address, so one case cannot pass on a host left behind by the case
    // before it.
    EngineOptions options;
    EXPECT_TRUE(ApplyHost(options, good).has_value()) << good;
    EXPECT_EQ(options.host, good);
    // Nothing has to listen at these addresses: making the client must succeed without reaching an
    // Engine.
    EXPECT_TRUE(Engine::New(options).has_value()) << good;
  }
  // Refused are a path without a scheme, a relative socket path, schemes other than unix, tcp and
  // http, an address without a host, and one with a query.
  for (const char* bad : {"", "/var/run/docker.sock", "unix://relative.sock", "ssh://robot", "tcp://", "tcp://h:1/x?y",
                          "npipe:////./pipe/docker"}) {
    EngineOptions options;
    EXPECT_FALSE(ApplyHost(options, bad).has_value()) << bad;
    // A refused address must leave the options as they were, so the host is still the default one.
    EXPECT_EQ(options.host, kDefaultDockerHost);
  }

  {
    // The override ends with its block. If it lasted longer, the version case below would fail on
    // the host instead of reading "1.40".
    ScopedEnv bad_host("DOCKER_HOST", "not an address");
    EXPECT_FALSE(OptionsFromEnvironment().has_value()) << "an unreadable DOCKER_HOST fails the client";
  }
  {
    ScopedEnv v("DOCKER_API_VERSION", "1.40");
    EXPECT_EQ(OptionsFromEnvironment()->apiVersion, "1.40");
  }
  {
    // The version is part of each request's path in the Engine API, so a value with slashes has to
    // be refused rather than passed on.
    ScopedEnv v("DOCKER_API_VERSION", "1.41/../../x");
    EXPECT_FALSE(OptionsFromEnvironment().has_value());
  }
  {
    tarvo::testing::TempDir dir;
    // Two of the three files exist at first, so the error has to name the one that is absent,
    // key.pem.
    tarvo::testing::WriteFile(dir / "ca.pem", "CA");
    tarvo::testing::WriteFile(dir / "cert.pem", "CERT");
    ScopedEnv c("DOCKER_CERT_PATH", dir.path());
    auto missing_key = OptionsFromEnvironment();
    ASSERT_FALSE(missing_key.has_value()) << "missing TLS material fails the client";
    EXPECT_NE(missing_key.error().what().find("key.pem"), std::string::npos) << missing_key.error().what();
    tarvo::testing::WriteFile(dir / "key.pem", "KEY");
    auto tls = OptionsFromEnvironment();
    ASSERT_TRUE(tls.has_value());
    EXPECT_TRUE(tls->useTLS);
    // The contents are not real PEM and are still accepted, so this step takes the files' text as
    // it is and does not parse it.
    EXPECT_EQ(tls->tls.RootCAsPEM, "CA");
    EXPECT_EQ(tls->tls.CertPEM, "CERT");
    EXPECT_EQ(tls->tls.KeyPEM, "KEY");
    // DOCKER_TLS_VERIFY is still cleared here, so the check of the certificate does not depend on
    // that variable.
    EXPECT_FALSE(tls->tls.InsecureSkipVerify) << "the Engine's certificate is always checked";
  }
}

TEST(DockerSettings, StartupContainersReadLoosely) {
  const json containers = json::parse(R"([
    {"name": "web", "image": "nginx:1", "env": ["A=1", 2, "B=2"], "ports": ["8080:80", null], "autostart": true},
    "not an object",
    {"name": 7, "image": ["x"], "env": "A=1", "autostart": "yes"},
    {"name": "web", "image": ""}
  ])");
  const auto read = ReadStartupContainers(containers);
  // Four entries give three containers: the plain string is dropped, while the object whose
  // members all have the wrong type stays, with empty fields. So read[1] is the third entry of the
  // JSON and read[2] the fourth.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].Spec.Name, "web");
  EXPECT_EQ(read[0].Spec.Image, "nginx:1");
  // The number 2 is dropped from the list without dropping its neighbours or the container.
  EXPECT_EQ(read[0].Spec.Env, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(read[0].Spec.Ports, (std::vector<std::string>{"8080:80"}));
  EXPECT_TRUE(read[0].Autostart);
  EXPECT_EQ(read[1].Spec.Name, "");
  EXPECT_EQ(read[1].Spec.Image, "");
  EXPECT_TRUE(read[1].Spec.Env.empty());
  // Only a JSON boolean switches this on; the text "yes" reads as false.
  EXPECT_FALSE(read[1].Autostart);
  EXPECT_EQ(read[2].Spec.Name, "web") << "a second entry of the same name stays";
  // Settings that are not an array give no containers and no error.
  EXPECT_TRUE(ReadStartupContainers(json::object()).empty());
  EXPECT_TRUE(ReadStartupContainers(json("x")).empty());
}

TEST(DockerComponent, ConfigurationAndItsDefaults) {
  C c;
  types::v1::ComponentConfig none;
  ASSERT_TRUE(c.SetConfig(none).has_value());
  EXPECT_EQ(c.InstanceName(), "docker");
  EXPECT_EQ(c.ComponentID(), "docker");
  EXPECT_EQ(c.DockerHost(), "unix:///var/run/docker.sock");
  EXPECT_TRUE(c.StartupContainers().empty());

  C named;
  types::v1::ComponentConfig config;
  // The innermost braces make one object and the pair around it an array of one, so "containers"
  // holds a single entry.
  config.Settings = std::make_shared<const json>(
      json{{"name", "engine"}, {"dockerHost", 5}, {"containers", {{{"name", "a"}, {"image", "b"}}}}});
  ASSERT_TRUE(named.SetConfig(config).has_value());
  EXPECT_EQ(named.InstanceName(), "engine");
  EXPECT_EQ(named.DockerHost(), "unix:///var/run/docker.sock") << "a host that is not text keeps the default";
  ASSERT_EQ(named.StartupContainers().size(), 1u);

  C unconfigured;
  // Start without a configuration must leave the state failed, and Stop must then report that
  // nothing was started.
  auto started = unconfigured.Start(Context::Background());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what(), "attempted to start component without configuration loaded");
  EXPECT_EQ(unconfigured.State(), types::v1::ComponentFailed);
  EXPECT_EQ(unconfigured.Stop().error().what(), "attempted to stop component which is not started");

  C badHost;
  types::v1::ComponentConfig bad;
  bad.Settings = std::make_shared<const json>(json{{"dockerHost", "ssh://robot"}});
  // A host that is text but cannot be used passes SetConfig and is only refused by Start, unlike
  // the number 5 above, which is replaced by the default at once.
  ASSERT_TRUE(badHost.SetConfig(bad).has_value());
  auto failed = badHost.Start(Context::Background());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().what().find("unable to parse docker host"), std::string::npos) << failed.error().what();
  EXPECT_EQ(badHost.State(), types::v1::ComponentFailed);
  EXPECT_TRUE(badHost.SetConfig(none).has_value()) << "configurable again once failed";
}

// The host and the name fall back to their defaults without a word when they
// cannot be used.
TEST(DockerComponent, UnusableHostsAndNamesKeepTheDefaultsSilently) {
  // The rows cover a usable pair, empty text, members of the wrong type, and settings that are not
  // an object at all.
  const struct {
    json settings;
    std::string host;
    std::string name;
  } cases[] = {
      {json{{"dockerHost", "tcp://127.0.0.1:2375"}, {"name", "eng"}}, "tcp://127.0.0.1:2375", "eng"},
      {json{{"dockerHost", ""}, {"name", ""}}, kDefaultDockerHost, "docker"},
      {json{{"dockerHost", nullptr}, {"name", 3}}, kDefaultDockerHost, "docker"},
      {json::array({"tcp://127.0.0.1:2375"}), kDefaultDockerHost, "docker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto lines = std::make_shared<logging::MemoryOutput>();
    C component;
    // The lowest level is let through, so that even a trace line about a replaced value would be
    // caught.
    component.SetLog(logging::Logger().with_output(lines).with_level(logging::Severity::kTrace));
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const json>(c.settings);
    ASSERT_TRUE(component.SetConfig(config).has_value());
    EXPECT_EQ(component.DockerHost(), c.host);
    EXPECT_EQ(component.InstanceName(), c.name);
    // The message after the macro is only evaluated when the check fails, and then there is at
    // least one line, so front() is valid.
    EXPECT_TRUE(lines->lines().empty()) << lines->lines().front();
  }
}

}  // namespace
}  // namespace tarvo::kinds::docker
