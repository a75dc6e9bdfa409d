/*
 * Fills the static values of CSettings: SetDefaults puts back the values the statics start with,
 * LoadSettings reads values from the registry key under HKEY_LOCAL_MACHINE and the ini file's
 * "Proxy" section over them, and both build the endpoint lists from the connection strings and
 * application names. ApplyStartupCorrections then resets an unsupported protocol version and turns
 * SSL off when its files cannot be used. A value that fails to read keeps what it held, so
 * SetDefaults has to run before LoadSettings.
 */
#include "feed/CSettings.h"

#include <sys/stat.h>

#include <cstring>

#include "feed/SslFileCheck.h"
#include "platform/log/Log.h"

const char* const CSettings::kRegistryKey = "SOFTWARE\\Brask\\Orv\\";
const char* const CSettings::kIniFileName = "orv.ini";
const char* const CSettings::kDefaultConnString = "ssliop:securedata.orv:443";
const char* const CSettings::kDefaultFutConnString = "iiop:data.orv:443";

int CSettings::LogLevel = 2;
DWORD CSettings::ServerTimeout = 30000;
DWORD CSettings::PullTimeout = 30000;
DWORD CSettings::EventTimeout = 30000;
DWORD CSettings::UseCompression = 0;
DWORD CSettings::ProtocolVersion = 0;
std::string CSettings::AppName = "ZmDataService";
std::string CSettings::FutAppName = "ZmDataBroker";
DWORD CSettings::UseSSL = 0;
std::string CSettings::CertificateFile;
std::string CSettings::RootCertificateFile;
std::string CSettings::KeyPass = "Quillmet";
std::string CSettings::SslLeftOff;
std::string CSettings::ConnString = CSettings::kDefaultConnString;
std::string CSettings::FutConnString = CSettings::kDefaultFutConnString;
int CSettings::UseProxy = 0;
std::string CSettings::ProxyServer;
std::string CSettings::ProxyPort = "0";
std::string CSettings::ProxyUser;
std::string CSettings::ProxyPass;
CSettings::InitRefList CSettings::InitRef;
CSettings::InitRefList CSettings::InitFutRef;

namespace {

constexpr DWORD kDefaultTimeout = 30000;
// The largest signed 32-bit value; PullTimeout is capped to it.
constexpr DWORD kMaxWait = 0x7FFFFFFF;
constexpr DWORD kStringBuffer = 1024;

// A DWORD counts only when stored as one. Returns the system error code.
LONG ReadDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  // size goes in as the room in data and comes back as the bytes stored; a value of any other type
  // or size is refused, and *value is written only on success.
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || size != sizeof data) return ERROR_INVALID_DATA;
  *value = data;
  return ERROR_SUCCESS;
}

// A string counts when present, of a string type, terminated and within the
// 1024-byte buffer.
LONG ReadString(HKEY key, const char* name, std::string* value) {
  char buffer[kStringBuffer];
  DWORD type = 0;
  DWORD size = sizeof buffer;
  const LONG rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // size counts the stored terminator, so "abc" gives size 4 with buffer[3] == '\0'; this check
  // keeps strlen inside the buffer, and strlen stops at the first NUL should the value hold one
  // inside.
  if (size == 0 || size > sizeof buffer || buffer[size - 1] != '\0') return ERROR_INVALID_DATA;
  *value = std::string(buffer, std::strlen(buffer));
  return ERROR_SUCCESS;
}

std::string IniPath() { return orvwin::UserDataFolder() + CSettings::kIniFileName; }

std::string ProfileString(const char* keyName, const char* defaultValue, const std::string& file) {
  char buffer[kStringBuffer];
  // The call returns the characters copied without the terminator, 1023 at most here when the
  // value is cut off; the clamp keeps the length inside the buffer either way.
  const DWORD n = GetPrivateProfileStringA("Proxy", keyName, defaultValue, buffer, sizeof buffer, file.c_str());
  return std::string(buffer, n < sizeof buffer ? n : sizeof buffer - 1);
}

// Splits at every ";", dropping empty pieces and keeping blanks inside a
// token, and appends one named reference per token.
void AppendEndpoints(const std::string& conn, const std::string& app, int* number, CSettings::InitRefList* list) {
  size_t start = 0;
  // Tracing "a;;b" with app "X" and *number 0: "a" gives Endpoint0 with "Endpoint0=corbaloc:a/X",
  // the empty piece between the semicolons is skipped, "b" gives Endpoint1; an empty conn adds
  // nothing, and start reaching size + 1 ends the loop.
  while (start <= conn.size()) {
    size_t end = conn.find(';', start);
    if (end == std::string::npos) end = conn.size();
    if (end > start) {
      const std::string token = conn.substr(start, end - start);
      const std::string name = "Endpoint" + std::to_string((*number)++);
      list->emplace_back(name, name + "=corbaloc:" + token + "/" + app);
    }
    start = end + 1;
  }
}

bool FileExists(const std::string& path) {
  struct stat st;
  // An empty path is false without calling stat; a directory or other non-regular entry is false
  // too.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Must match the initial values of the statics above, which hold until this runs.
void CSettings::SetDefaults() {
  LogLevel = 2;
  ServerTimeout = kDefaultTimeout;
  PullTimeout = kDefaultTimeout;
  EventTimeout = kDefaultTimeout;
  UseCompression = 0;
  ProtocolVersion = 0;
  AppName = "ZmDataService";
  FutAppName = "ZmDataBroker";
  UseSSL = 0;
  CertificateFile.clear();
  RootCertificateFile.clear();
  KeyPass = "Quillmet";
  ConnString = kDefaultConnString;
  FutConnString = kDefaultFutConnString;
  UseProxy = 0;
  ProxyServer.clear();
  ProxyPort = "0";
  ProxyUser.clear();
  ProxyPass.clear();
  InitRef.clear();
  InitFutRef.clear();
}

void CSettings::BuildEndpointLists() {
  // Cleared first so that a second call does not append the endpoints again.
  InitRef.clear();
  InitFutRef.clear();
  // One counter over both lists, so the futures endpoints carry the numbers after the service's
  // and no name repeats.
  int number = 0;
  AppendEndpoints(ConnString, AppName, &number, &InitRef);
  AppendEndpoints(FutConnString, FutAppName, &number, &InitFutRef);
}

bool CSettings::LoadSettings() {
  ORV_LOG(orvlog::kTrace, "CSettings::LoadSettings() started");
  bool ok = true;
  HKEY key = nullptr;
  // On failure the lists are built from the values held so far, the defaults after SetDefaults,
  // and false is returned; no key was opened, so none is closed.
  const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS) {
    ORV_LOG(orvlog::kError, "Error: " << opened << " Unable to open registry key HKEY_LOCAL_MACHINE\\" << kRegistryKey
                                      << "\n"
                                      << "Used defaults settings");
    // The defaults still name both services.
    BuildEndpointLists();
    ORV_LOG(orvlog::kTrace, "CSettings::LoadSettings() comleted");
    return false;
  }

  DWORD level = 0;
  if (ReadDword(key, "LogLevel", &level) == ERROR_SUCCESS) {
    // 1 means debug, 2 trace, any other stored number error; with no value LogLevel stays as it
    // was, and the level is handed to the log either way.
    LogLevel = level == 1 ? orvlog::kDebug : level == 2 ? orvlog::kTrace : orvlog::kError;
  }
  orvlog::SetLevel(LogLevel);
  ORV_LOG(orvlog::kDebug, "Set trace level " << LogLevel);

  // Logs the read failure and marks the load as failed; the value itself is left as it was.
  auto missing = [&](LONG code, const char* name) {
    ORV_LOG(orvlog::kError, "Error: " << code << " Unable to retrieve " << name << " value. Used defaults settings");
    ok = false;
  };
  DWORD v = 0;
  LONG rc = ReadDword(key, "ServerTimeout", &v);
  if (rc == ERROR_SUCCESS) {
    ServerTimeout = v == 0 ? kDefaultTimeout : v;
  } else {
    missing(rc, "ServerTimeout");
  }
  rc = ReadDword(key, "PullTimeout", &v);
  if (rc == ERROR_SUCCESS) {
    // Zero means the default; 0x80000000 would be cut to 0x7FFFFFFF.
    PullTimeout = v == 0 ? kDefaultTimeout : (v > kMaxWait ? kMaxWait : v);
  } else {
    missing(rc, "PullTimeout");
  }
  // EventTimeout and ProtocolVersion are optional: a failed read of either leaves ok as it is.
  if (ReadDword(key, "EventTimeout", &v) == ERROR_SUCCESS) EventTimeout = v == 0 ? kDefaultTimeout : v;
  rc = ReadDword(key, "UseCompression", &v);
  if (rc == ERROR_SUCCESS) {
    UseCompression = v;
  } else {
    missing(rc, "UseCompression");
  }
  if (ReadDword(key, "ProtocolVersion", &v) == ERROR_SUCCESS) ProtocolVersion = v;
  rc = ReadString(key, "AppName", &AppName);
  if (rc != ERROR_SUCCESS) missing(rc, "AppName");
  rc = ReadString(key, "FutAppName", &FutAppName);
  if (rc != ERROR_SUCCESS) missing(rc, "FutAppName");

  // A missing or zero UseSSL leaves UseSSL as it was, 0 after SetDefaults.
  if (ReadDword(key, "UseSSL", &v) == ERROR_SUCCESS && v != 0) {
    UseSSL = 1;
    // Both files are read even when the first fails; either failure turns SSL off, while a failed
    // KeyPass only marks the load as failed.
    for (const auto& file : {std::make_pair("CertificateFile", &CertificateFile),
                             std::make_pair("RootCertificateFile", &RootCertificateFile)}) {
      rc = ReadString(key, file.first, file.second);
      if (rc != ERROR_SUCCESS) {
        ORV_LOG(orvlog::kError, "Error: " << rc << " Unable to retrieve " << file.first << " value (SSL disabled)");
        UseSSL = 0;
        ok = false;
      }
    }
    rc = ReadString(key, "KeyPass", &KeyPass);
    if (rc != ERROR_SUCCESS) {
      ORV_LOG(orvlog::kError, "Error: " << rc << " Unable to retrieve " << "KeyPass" << " value");
      ok = false;
    }
  }

  const std::string ini = IniPath();
  // The ini file is read even when registry values failed; with UseProxy 0 the proxy fields keep
  // their previous values.
  UseProxy = static_cast<int>(GetPrivateProfileIntA("Proxy", "UseProxy", 0, ini.c_str()));
  if (UseProxy != 0) {
    ProxyServer = ProfileString("ProxyServer", "", ini);
    ProxyPort = ProfileString("ProxyPort", "0", ini);
    ProxyUser = ProfileString("ProxyUser", "", ini);
    ProxyPass = ProfileString("ProxyPass", "", ini);
  }

  rc = ReadString(key, "ConnString", &ConnString);
  if (rc != ERROR_SUCCESS) {
    ORV_LOG(orvlog::kError, "Error: " << rc << " Unable to retrieve " << "ConnString");
    ok = false;
  }
  rc = ReadString(key, "FutConnString", &FutConnString);
  if (rc != ERROR_SUCCESS) {
    ORV_LOG(orvlog::kError, "Error: " << rc << " Unable to retrieve " << "FutConnString");
    ok = false;
  }
  // Built after both connection strings are read, so a failed read builds from the previous
  // string.
  BuildEndpointLists();

  ORV_LOG(orvlog::kTrace, "CSettings::LoadSettings() comleted");
  RegCloseKey(key);
  return ok;
}

void CSettings::ApplyStartupCorrections() {
  // Only versions 0 and 2 are kept.
  if (ProtocolVersion != 0 && ProtocolVersion != 2) {
    ORV_LOG(orvlog::kWarn,
            "Invalid protocol version: " << ProtocolVersion << ". Protocol version reset to default value");
    ProtocolVersion = 0;
  }
  // Cleared so it names a file of this run's check only.
  SslLeftOff.clear();
  if (UseSSL != 0) {
    // Checked before the ORB sees the files: it refuses to start at all
    // over one it cannot use (missing, unreadable, not PEM, a key that the
    // pass phrase does not open), plain endpoints included.
    auto leaveOff = [](const std::string& why) {
      ORV_LOG(orvlog::kWarn, "WARN DESCR: " << why);
      // The first reason is kept, later ones only logged; both files are checked even after the
      // first fails.
      if (SslLeftOff.empty()) SslLeftOff = why;
      UseSSL = 0;
    };
    if (!FileExists(RootCertificateFile)) {
      leaveOff("Cannot open certificate file: " + RootCertificateFile);
    } else {
      const std::string problem = CertificateAuthorityFileProblem(RootCertificateFile);
      if (!problem.empty()) leaveOff("Cannot load certificate file: " + RootCertificateFile + " (" + problem + ")");
    }
    if (!FileExists(CertificateFile)) {
      leaveOff("Cannot open key file: " + CertificateFile);
    } else {
      const std::string problem = KeyFileProblem(CertificateFile, KeyPass);
      if (!problem.empty()) leaveOff("Cannot load key file: " + CertificateFile + " (" + problem + ")");
    }
  }
}
