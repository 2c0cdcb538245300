/*
 * Checks ProxyFromSettings, which picks a proxy for a URL from a list of proxy entries and a list
 * of bypass patterns, by running one parameterized check over a table of cases. Each case is named
 * for the rule it pins down, and a null expected value means no proxy, a direct connection.
 */
#include "platform/system_proxy.h"

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

struct ProxyCase {
  const char* name;
  const char* url;
  const char* proxies;
  const char* bypass;
  const char* expected;  // null: a direct connection
};

class ProxyFromSettingsTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyFromSettingsTest, ChoosesTheEntryForTheUrl) {
  const ProxyCase& c = GetParam();
  const auto proxy = ProxyFromSettings(c.url, c.proxies, c.bypass);
  if (c.expected == nullptr) {
    // Google Test evaluates the streamed message only when the check fails, and then proxy holds a
    // value, so the dereference prints the proxy that was chosen.
    EXPECT_EQ(proxy, std::nullopt) << *proxy;
  } else {
    EXPECT_EQ(proxy, std::optional<std::string>(c.expected));
  }
}

// The name field becomes the test name, so each must be unique and alphanumeric. The cases show
// that entries may be split by ';' or by a space, that an https URL with no https entry falls back
// to the http one, and that a "*." pattern needs the dot and so misses the bare domain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyFromSettingsTest,
    ::testing::Values(
        ProxyCase{"OneForAll", "http://patch.example.com/v", "10.1.2.3:3128", "",
                  "http://10.1.2.3:3128"},
        ProxyCase{"PerScheme", "https://patch.example.com/", "http=a:1;https=b:2", "",
                  "http://b:2"},
        ProxyCase{"HttpServesHttps", "https://patch.example.com/", "http=a:1;ftp=f:21", "",
                  "http://a:1"},
        ProxyCase{"SchemeNamesAnyCase", "HTTP://patch.example.com/", "HTTP=a:1 https=b:2", "",
                  "http://a:1"},
        ProxyCase{"NoEntryForIt", "http://patch.example.com/", "ftp=f:21", "", nullptr},
        ProxyCase{"EmptyList", "http://patch.example.com/", "", "", nullptr},
        ProxyCase{"OwnSchemeKept", "http://patch.example.com/", "socks5://s:1080", "",
                  "socks5://s:1080"},
        ProxyCase{"LocalBypassesNamesWithoutADot", "http://patchserver:8080/", "p:1", "<local>",
                  nullptr},
        ProxyCase{"LocalKeepsDottedNames", "http://patch.example.com/", "p:1", "<local>",
                  "http://p:1"},
        ProxyCase{"WildcardBypass", "http://cdn.Example.org/x", "p:1", "foo; *.example.org",
                  nullptr},
        ProxyCase{"WildcardAddress", "http://10.0.0.7:80/", "p:1", "10.*", nullptr},
        ProxyCase{"WildcardNeedsItsDot", "http://example.org/", "p:1", "*.example.org",
                  "http://p:1"},
        ProxyCase{"UserInfoIsNoHost", "http://user@10.0.0.7/", "p:1", "10.*", nullptr},
        ProxyCase{"BracketedAddress", "http://[::1]:8080/", "p:1", "::1", nullptr},
        ProxyCase{"NoUrl", "not a url", "p:1", "", nullptr}),
    [](const ::testing::TestParamInfo<ProxyCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace launcher::platform
