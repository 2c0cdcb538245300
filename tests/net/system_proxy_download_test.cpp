// Downloads go through the proxy of the user's Internet Settings (Windows),
// as a player's browser does.
#include <gtest/gtest.h>

#include "net/download_manager.h"
#include "support/http_test_server.h"
#include "support/internet_settings.h"
#include "support/test_support.h"

namespace launcher {
namespace {

TEST(SystemProxyDownloadTest, RequestsGoToTheProxyOfTheInternetSettings) {
  // Clears every proxy variable in both spellings, so only the Internet Settings can direct the
  // requests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    testing::SetEnvironment(name, std::nullopt);
  }
  const testing::TempDir served;
  const testing::TempDir local;
  testing::HttpTestServer proxy(served.Path());
  // The test server acts as the proxy. "<local>" bypasses it for host names without a dot.
  const testing::InternetSettings settings("127.0.0.1:" + std::to_string(proxy.Port()), "<local>");
  testing::FakeClock clock;
  DownloadManager downloads(clock);
  (void)downloads.StartDownload(u"http://patch.example.invalid/patcher/version",
                                (local.Path() / "version").u16string(), {}, 0);
  (void)downloads.StartDownload(u"http://patchserver/patcher/version",
                                (local.Path() / "bypassed").u16string(), {}, 0);
  // Only the dotted host's request reaches the proxy, and its target is the absolute URL, as
  // requests to a proxy carry. The request to patchserver goes direct.
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://patch.example.invalid/patcher/version");
}

}  // namespace
}  // namespace launcher
