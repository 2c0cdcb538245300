#pragma once

#include <string>

#ifdef _WIN32
namespace launcher::testing {

// The user's Internet Settings (Windows) with a manual proxy and its bypass
// list, as the browser's dialog stores them (the connection settings
// record), for the object's lifetime. The settings are the whole prefix's:
// test programs that run at the same time take turns (a named mutex, which a
// thread that holds it may take again).
class InternetSettingsTurn {
 public:
  InternetSettingsTurn();
  ~InternetSettingsTurn();
  InternetSettingsTurn(const InternetSettingsTurn&) = delete;
  InternetSettingsTurn& operator=(const InternetSettingsTurn&) = delete;

 private:
  void* mutex_ = nullptr;  // HANDLE
};

class InternetSettings {
 public:
  InternetSettings(const std::string& proxy, const std::string& bypass);
  ~InternetSettings();
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

 private:
  InternetSettingsTurn turn_;
  void* key_ = nullptr;  // HKEY
};

}  // namespace launcher::testing
#endif
