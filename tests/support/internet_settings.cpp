/*
 * Points the current user's Internet Settings at a manual proxy and bypass list for as long as an
 * InternetSettings object lives, then takes the setting away again. The constructor builds the
 * binary connection settings record and stores it as the "DefaultConnectionSettings" value; the
 * destructor deletes that value. The member turn_ is declared before key_, so its named mutex is
 * held before the value is written and is released only after the destructor body has deleted it.
 * Other test programs wait on the same mutex, so they change the settings one at a time.
 */
#include "support/internet_settings.h"

#include <windows.h>

#include <cstdint>

namespace launcher::testing {

namespace {

constexpr const wchar_t* kKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

}  // namespace

InternetSettingsTurn::InternetSettingsTurn()
    : mutex_(::CreateMutexW(nullptr, FALSE, L"TarnholtTestInternetSettings")) {
  // When the mutex cannot be created, construction goes on without waiting, and the destructor has
  // nothing to release.
  if (mutex_ != nullptr) {
    // WAIT_ABANDONED (a test program that ended holding it) is a turn too.
    ::WaitForSingleObject(static_cast<HANDLE>(mutex_), INFINITE);
  }
}

InternetSettingsTurn::~InternetSettingsTurn() {
  if (mutex_ != nullptr) {
    ::ReleaseMutex(static_cast<HANDLE>(mutex_));
    ::CloseHandle(static_cast<HANDLE>(mutex_));
  }
}

InternetSettings::InternetSettings(const std::string& proxy, const std::string& bypass) {
  std::string record;
  // Appends `value` as four bytes, least significant first: a proxy of 14 characters adds 0E 00 00
  // 00.
  const auto number = [&record](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      record.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  };
  number(0x46);  // the record's version
  number(1);     // a change counter
  number(0x03);  // direct, and a manual proxy
  // Each string is stored as its byte count followed by its bytes, with no terminator.
  number(static_cast<std::uint32_t>(proxy.size()));
  record += proxy;
  number(static_cast<std::uint32_t>(bypass.size()));
  record += bypass;
  number(0);  // no configuration script
  record += std::string(32, '\0');
  HKEY key = nullptr;
  // When the key can be neither opened nor created, key_ stays null: no value is written and the
  // destructor does nothing.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
    key_ = key;
    ::RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(record.data()),
                     static_cast<DWORD>(record.size()));
  }
}

// Only the value is deleted; the key stays, whether or not the constructor created it.
InternetSettings::~InternetSettings() {
  if (key_ != nullptr) {
    const auto key = static_cast<HKEY>(key_);
    ::RegDeleteValueW(key, L"DefaultConnectionSettings");
    ::RegCloseKey(key);
  }
}

}  // namespace launcher::testing
