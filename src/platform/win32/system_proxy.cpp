// The proxy the user's Internet Settings give for a URL on Windows.
#include "platform/system_proxy.h"

// <windows.h> (through wide.h) comes first: the headers below need it.
#include "platform/win32/wide.h"

#include <winhttp.h>

#include <memory>

#include "text/text.h"

namespace launcher::platform {

namespace {

// Strings WinHTTP hands out are freed with GlobalFree.
struct GlobalFreer {
  void operator()(wchar_t* text) const { ::GlobalFree(text); }
};
using WinHttpText = std::unique_ptr<wchar_t, GlobalFreer>;

struct SessionCloser {
  void operator()(void* session) const { ::WinHttpCloseHandle(session); }
};
using WinHttpSession = std::unique_ptr<void, SessionCloser>;

std::string Narrow(const WinHttpText& text) {
  return text ? Utf16ToUtf8(win32::FromWide(text.get())) : std::string();
}

// What the auto-configuration (a script's address, or automatic detection)
// says for `url`: a proxy, a direct connection (empty text), or nothing when
// it cannot tell.
std::optional<std::string> AutoProxyFor(std::string_view url, const WinHttpText& scriptUrl,
                                        bool detect) {
  const WinHttpSession session(::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return std::nullopt;
  }
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (scriptUrl) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = scriptUrl.get();
  }
  if (detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.fAutoLogonIfChallenged = TRUE;
  const std::wstring wideUrl = win32::Wide(Utf8ToUtf16(url));
  WINHTTP_PROXY_INFO info{};
  if (::WinHttpGetProxyForUrl(session.get(), wideUrl.c_str(), &options, &info) == 0) {
    return std::nullopt;
  }
  const WinHttpText proxy(info.lpszProxy);
  const WinHttpText bypass(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy) {
    return std::string();
  }
  return ProxyFromSettings(url, Narrow(proxy), Narrow(bypass)).value_or(std::string());
}

}  // namespace

std::optional<std::string> SystemProxyFor(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&settings) == 0) {
    return std::nullopt;
  }
  const WinHttpText scriptUrl(settings.lpszAutoConfigUrl);
  const WinHttpText proxy(settings.lpszProxy);
  const WinHttpText bypass(settings.lpszProxyBypass);
  // As a browser does: the auto-configuration first, the manual proxy when
  // that cannot tell.
  if (scriptUrl || settings.fAutoDetect != 0) {
    if (const auto automatic = AutoProxyFor(url, scriptUrl, settings.fAutoDetect != 0)) {
      return automatic->empty() ? std::nullopt : automatic;
    }
  }
  if (!proxy) {
    return std::nullopt;
  }
  return ProxyFromSettings(url, Narrow(proxy), Narrow(bypass));
}

}  // namespace launcher::platform
