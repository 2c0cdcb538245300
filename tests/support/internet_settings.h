#pragma once

#include <string>

#ifdef _WIN32
namespace launcher::testing {

// The user's Internet Settings (Windows) with a manual proxy and its bypass
// list, as the browser's dialog stores them (the connection settings
// record), for the object's lifetime.
class InternetSettings {
 public:
  InternetSettings(const std::string& proxy, const std::string& bypass);
  ~InternetSettings();
  InternetSettings(const InternetSettings&) = delete;
  InternetSettings& operator=(const InternetSettings&) = delete;

 private:
  void* key_ = nullptr;  // HKEY
};

}  // namespace launcher::testing
#endif
