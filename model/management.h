// Inputs and replies of the local management interface (the tray application reads
// the same JSON), and ErrorMsg, the body of every failed management request.
//
// Plain values without behaviour or locking; JSON form as in model/codec.h (ToJson /
// FromJson in model/json.h). One namespace per area, as several areas share a record
// name (Output, StatusOutput, Profile, SystemInfo).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/json_fwd.h"
#include "model/types.h"

namespace vantle::model {

// The error reply: Status always false; ErrCode left out when empty.
struct ErrorMsg {
  bool Status = false;
  std::string Error;    // err_message
  std::string ErrCode;  // omit; machine-readable, "invalid_stored_credentials"
};
VANTLE_JSON_DECLARE(ErrorMsg);

namespace config {
// Ports as text, "0" for a free port.
struct ConfigInput {
  std::string ProvisionKey;
  std::string HostName;
  bool DisableCheckUpdate = false;
  bool EnableIntranetMode = false;
  std::string MgmtPortHttp;
  std::string MgmtPortHttps;
  std::string ControlPlaneTunPort;
  std::string DataPlaneTunPort;
};
struct Output {
  bool Status = false;
};
VANTLE_JSON_DECLARE(ConfigInput);
VANTLE_JSON_DECLARE(Output);
}  // namespace config

namespace auth {
struct CreateAccountInput {
  std::string Mail;
};
struct ResetPasswordInput {
  std::string Username;
};
struct LoginInput {
  std::string Username;
  std::string Password;
};
struct EditAccountInput {
  std::string CurrentPassword;
  std::string NewPassword;
  std::string ConfirmPassword;
};
// Error codes are short snake-case words ("controller_unreachable").
struct LoginOutput {
  std::string Username;
  bool Status = false;
  std::string ErrCode;     // omit
  std::string ErrMessage;  // omit
};
struct LoginStatusOutput {
  bool IsLogin = false;
  bool Status = false;
  std::string ErrCode;     // omit
  std::string ErrMessage;  // omit
};
struct Output {
  bool Status = false;
};
VANTLE_JSON_DECLARE(CreateAccountInput);
VANTLE_JSON_DECLARE(ResetPasswordInput);
VANTLE_JSON_DECLARE(LoginInput);
VANTLE_JSON_DECLARE(EditAccountInput);
VANTLE_JSON_DECLARE(LoginOutput);
VANTLE_JSON_DECLARE(LoginStatusOutput);
VANTLE_JSON_DECLARE(Output);
}  // namespace auth

namespace profile {
// One entry of the profiles file; the same keys in its YAML form.
struct Profile {
  std::string Name;
  std::string DataBaseName;
  bool InUsed = false;
};
// The root of the profiles file.
struct Profiles {
  List<Profile> Profiles;
};
struct ProfileInput {
  std::string Name;  // "default"
};
struct ProfilesOutput {
  List<Profile> Profiles;
  bool Status = false;
};
struct Output {
  bool Status = false;
};
VANTLE_JSON_DECLARE(Profile);
VANTLE_JSON_DECLARE(Profiles);
VANTLE_JSON_DECLARE(ProfileInput);
VANTLE_JSON_DECLARE(ProfilesOutput);
VANTLE_JSON_DECLARE(Output);
}  // namespace profile

namespace network {
struct GetStatisticsInput {
  std::string Iface;  // "dp-tun0"
  std::int64_t TimeLength = 0;
};
struct Traffic {
  List<std::string> Time;  // timestamps as decimal text, "1672531199000"
  List<double> Tx;
  List<double> Rx;
  bool Status = false;
};
struct NATTypeOutput {
  std::string NATType;           // "Port Restricted Cone"
  std::string P2PCompatibility;  // "Medium"
  std::string Description;
  bool Status = false;
};
VANTLE_JSON_DECLARE(GetStatisticsInput);
VANTLE_JSON_DECLARE(Traffic);
VANTLE_JSON_DECLARE(NATTypeOutput);
}  // namespace network

namespace system {
struct SystemInfo {
  std::string SystemModel;
  std::string Version;  // "1.1.10"
  std::string Mode;
  bool Status = false;
};
struct UpdateOutput {
  std::string NewVersion;
  std::string CurrentVersion;
  std::string URL;
};
// One entry of the update metadata list.
struct MetaData {
  std::string Name;
  std::string Version;
  std::string OS;    // "linux"
  std::string Arch;  // "arm"
  std::string URL;
};
struct UpdateProgress {
  std::string Status;
  std::int64_t Percent = 0;
  std::string Message;
  std::string Error;       // omit
  std::string NewVersion;  // omit
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
};
VANTLE_JSON_DECLARE(SystemInfo);
VANTLE_JSON_DECLARE(UpdateOutput);
VANTLE_JSON_DECLARE(MetaData);
VANTLE_JSON_DECLARE(UpdateProgress);
}  // namespace system

namespace service {
struct ServiceStatus {
  bool Status = false;
};
struct ServiceToggleInput {
  bool Enable = false;
  bool EnableOnBoot = false;
};
struct ServiceToggleOutput {
  bool Enable = false;
  bool EnableOnBoot = false;
  bool Status = false;
  bool Pending = false;   // a switch is still being applied
  std::string LastError;  // omit; the last failure of applying a switch
};
VANTLE_JSON_DECLARE(ServiceStatus);
VANTLE_JSON_DECLARE(ServiceToggleInput);
VANTLE_JSON_DECLARE(ServiceToggleOutput);
}  // namespace service

namespace jump_to_service {
struct JumpToServiceInput {
  std::string Name;
  std::string Type;
  std::string Port;
};
struct JumpToServiceOutput {
  List<JumpToServiceInput> Services;
  bool Status = false;
};
struct Output {
  bool Status = false;
};
VANTLE_JSON_DECLARE(JumpToServiceInput);
VANTLE_JSON_DECLARE(JumpToServiceOutput);
VANTLE_JSON_DECLARE(Output);
}  // namespace jump_to_service

namespace device_auth {
struct StatusOutput {
  bool Negotiated = false;
  bool Required = false;
  std::string State;
  bool DataPlaneAllowed = false;
  std::string SessionID;                      // omit
  std::string Email;                          // omit
  std::string VerifiedAt;                     // omit
  std::int64_t ResendAvailableInSeconds = 0;  // omit
  bool MagicLinkSent = false;
};
struct ResendOutput {
  bool Status = false;
  std::string Result;
  std::string Email;                   // omit
  std::int64_t RetryAfterSeconds = 0;  // omit
  std::string Error;                   // omit
};
VANTLE_JSON_DECLARE(StatusOutput);
VANTLE_JSON_DECLARE(ResendOutput);
}  // namespace device_auth

namespace dashboard {
struct UpTime {
  std::string Number;  // "5"
  std::string Unit;    // "sec"
};
// Numbers as text.
struct InfoOutput {
  dashboard::UpTime UpTime;
  std::string CPUCores;        // "4"
  std::string CPUUsage;        // "32"
  std::string MemTotal;        // "7.74"
  std::string MemUsage;        // "23.58"
  std::string CPUTemperature;  // "41.75"
  std::string DiskTotal;       // "40.0"
  std::string DiskUsage;       // "3"
  bool Status = false;
};
VANTLE_JSON_DECLARE(UpTime);
VANTLE_JSON_DECLARE(InfoOutput);
}  // namespace dashboard

}  // namespace vantle::model
