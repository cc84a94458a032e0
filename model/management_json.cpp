// JSON keys of the management interface records, in output order.
#include "model/codec.h"
#include "model/management.h"

namespace vantle::model {

// Ties each management record to its JSON form by pairing a key with a pointer to the member that
// holds the value. Keys are spelled out by hand, so renaming a C++ member leaves the wire text
// alone, while moving a Field changes the output order. The namespace blocks repeat those of the
// header because names such as Output recur, and each mapping must bind to the record of its own
// area. kOmitEmpty marks the members the header notes as "omit"; a reader must accept those keys
// being absent. In ErrorMsg, Error travels as "err_message", and an empty ErrCode leaves just
// "status" and "err_message".
VANTLE_JSON_FIELDS(ErrorMsg, Field("status", &ErrorMsg::Status),
                   Field("err_message", &ErrorMsg::Error),
                   Field("err_code", &ErrorMsg::ErrCode, kOmitEmpty))

namespace config {
// The tunnel port keys write "controlplane" and "dataplane" as one word, unlike the member names.
// The four ports are strings, so a free port is "0" in quotes, not the number 0.
VANTLE_JSON_FIELDS(ConfigInput, Field("provision_key", &ConfigInput::ProvisionKey),
                   Field("host_name", &ConfigInput::HostName),
                   Field("disable_check_update", &ConfigInput::DisableCheckUpdate),
                   Field("enable_intranet_mode", &ConfigInput::EnableIntranetMode),
                   Field("mgmt_port_http", &ConfigInput::MgmtPortHttp),
                   Field("mgmt_port_https", &ConfigInput::MgmtPortHttps),
                   Field("controlplane_tun_port", &ConfigInput::ControlPlaneTunPort),
                   Field("dataplane_tun_port", &ConfigInput::DataPlaneTunPort))
VANTLE_JSON_FIELDS(Output, Field("status", &Output::Status))
}  // namespace config

namespace auth {
// "isLogin" in LoginStatusOutput is camel case while the other keys here are snake case; clients
// match the exact text, so it can't be tidied on one side alone. With both error texts empty, a
// LoginOutput shrinks to "username" and "status".
VANTLE_JSON_FIELDS(CreateAccountInput, Field("mail", &CreateAccountInput::Mail))
VANTLE_JSON_FIELDS(ResetPasswordInput, Field("username", &ResetPasswordInput::Username))
VANTLE_JSON_FIELDS(LoginInput, Field("username", &LoginInput::Username),
                   Field("password", &LoginInput::Password))
VANTLE_JSON_FIELDS(EditAccountInput, Field("current_password", &EditAccountInput::CurrentPassword),
                   Field("new_password", &EditAccountInput::NewPassword),
                   Field("confirm_password", &EditAccountInput::ConfirmPassword))
VANTLE_JSON_FIELDS(LoginOutput, Field("username", &LoginOutput::Username),
                   Field("status", &LoginOutput::Status),
                   Field("err_code", &LoginOutput::ErrCode, kOmitEmpty),
                   Field("err_message", &LoginOutput::ErrMessage, kOmitEmpty))
VANTLE_JSON_FIELDS(LoginStatusOutput, Field("isLogin", &LoginStatusOutput::IsLogin),
                   Field("status", &LoginStatusOutput::Status),
                   Field("err_code", &LoginStatusOutput::ErrCode, kOmitEmpty),
                   Field("err_message", &LoginStatusOutput::ErrMessage, kOmitEmpty))
VANTLE_JSON_FIELDS(Output, Field("status", &Output::Status))
}  // namespace auth

namespace profile {
// Profiles has a data member of its own name, which C++ allows only while the struct has no
// user-declared constructor; adding one stops &Profiles::Profiles from compiling. The root record
// and ProfilesOutput both use the key "profiles", but the reply adds "status". The YAML form
// shares the Profile keys, so a key renamed here must be renamed there too.
VANTLE_JSON_FIELDS(Profile, Field("name", &Profile::Name),
                   Field("database_name", &Profile::DataBaseName),
                   Field("in_used", &Profile::InUsed))
VANTLE_JSON_FIELDS(Profiles, Field("profiles", &Profiles::Profiles))
VANTLE_JSON_FIELDS(ProfileInput, Field("name", &ProfileInput::Name))
VANTLE_JSON_FIELDS(ProfilesOutput, Field("profiles", &ProfilesOutput::Profiles),
                   Field("status", &ProfilesOutput::Status))
VANTLE_JSON_FIELDS(Output, Field("status", &Output::Status))
}  // namespace profile

namespace network {
// Traffic goes out as three separate arrays rather than a list of points. Entries of "time" are
// quoted text such as "1672531199000", while "tx" and "rx" hold plain numbers.
VANTLE_JSON_FIELDS(GetStatisticsInput, Field("iface", &GetStatisticsInput::Iface),
                   Field("time_length", &GetStatisticsInput::TimeLength))
VANTLE_JSON_FIELDS(Traffic, Field("time", &Traffic::Time), Field("tx", &Traffic::Tx),
                   Field("rx", &Traffic::Rx), Field("status", &Traffic::Status))
VANTLE_JSON_FIELDS(NATTypeOutput, Field("nat_type", &NATTypeOutput::NATType),
                   Field("p2p_compatibility", &NATTypeOutput::P2PCompatibility),
                   Field("description", &NATTypeOutput::Description),
                   Field("status", &NATTypeOutput::Status))
}  // namespace network

namespace system {
// "status" changes type within this area: a bool in SystemInfo, text in UpdateProgress, and not
// present in UpdateOutput or MetaData. In UpdateProgress the counters have no kOmitEmpty, so a
// download that has not begun still shows "percent", "downloaded_bytes" and "total_bytes" as 0,
// while an empty "error" or "new_version" disappears.
VANTLE_JSON_FIELDS(SystemInfo, Field("system_model", &SystemInfo::SystemModel),
                   Field("version", &SystemInfo::Version), Field("mode", &SystemInfo::Mode),
                   Field("status", &SystemInfo::Status))
VANTLE_JSON_FIELDS(UpdateOutput, Field("new_version", &UpdateOutput::NewVersion),
                   Field("current_version", &UpdateOutput::CurrentVersion),
                   Field("url", &UpdateOutput::URL))
VANTLE_JSON_FIELDS(MetaData, Field("name", &MetaData::Name), Field("version", &MetaData::Version),
                   Field("os", &MetaData::OS), Field("arch", &MetaData::Arch),
                   Field("url", &MetaData::URL))
VANTLE_JSON_FIELDS(UpdateProgress, Field("status", &UpdateProgress::Status),
                   Field("percent", &UpdateProgress::Percent),
                   Field("message", &UpdateProgress::Message),
                   Field("error", &UpdateProgress::Error, kOmitEmpty),
                   Field("new_version", &UpdateProgress::NewVersion, kOmitEmpty),
                   Field("downloaded_bytes", &UpdateProgress::DownloadedBytes),
                   Field("total_bytes", &UpdateProgress::TotalBytes))
}  // namespace system

namespace service {
// The toggle request and its reply share the keys "enable" and "enable_on_boot". "pending" is
// written even when false, but "last_error" is dropped when empty, so its absence means that no
// failure text is held.
VANTLE_JSON_FIELDS(ServiceStatus, Field("status", &ServiceStatus::Status))
VANTLE_JSON_FIELDS(ServiceToggleInput, Field("enable", &ServiceToggleInput::Enable),
                   Field("enable_on_boot", &ServiceToggleInput::EnableOnBoot))
VANTLE_JSON_FIELDS(ServiceToggleOutput, Field("enable", &ServiceToggleOutput::Enable),
                   Field("enable_on_boot", &ServiceToggleOutput::EnableOnBoot),
                   Field("status", &ServiceToggleOutput::Status),
                   Field("pending", &ServiceToggleOutput::Pending),
                   Field("last_error", &ServiceToggleOutput::LastError, kOmitEmpty))
}  // namespace service

namespace jump_to_service {
// JumpToServiceInput is both a request body and the element type of "services", so a key changed
// here alters the request and the listing together. "port" is text in both.
VANTLE_JSON_FIELDS(JumpToServiceInput, Field("name", &JumpToServiceInput::Name),
                   Field("type", &JumpToServiceInput::Type),
                   Field("port", &JumpToServiceInput::Port))
VANTLE_JSON_FIELDS(JumpToServiceOutput, Field("services", &JumpToServiceOutput::Services),
                   Field("status", &JumpToServiceOutput::Status))
VANTLE_JSON_FIELDS(Output, Field("status", &Output::Status))
}  // namespace jump_to_service

namespace device_auth {
// The two second counts carry kOmitEmpty, so a wait of 0 is left out and a reader must take the
// missing key as 0; a wait of 30 appears as the number 30. The bools lack the flag, so a false
// "data_plane_allowed" is still sent. A failed resend puts its text under "error", not the
// "err_message" of ErrorMsg.
VANTLE_JSON_FIELDS(StatusOutput, Field("negotiated", &StatusOutput::Negotiated),
                   Field("required", &StatusOutput::Required), Field("state", &StatusOutput::State),
                   Field("data_plane_allowed", &StatusOutput::DataPlaneAllowed),
                   Field("session_id", &StatusOutput::SessionID, kOmitEmpty),
                   Field("email", &StatusOutput::Email, kOmitEmpty),
                   Field("verified_at", &StatusOutput::VerifiedAt, kOmitEmpty),
                   Field("resend_available_in_seconds", &StatusOutput::ResendAvailableInSeconds,
                         kOmitEmpty),
                   Field("magic_link_sent", &StatusOutput::MagicLinkSent))
VANTLE_JSON_FIELDS(ResendOutput, Field("status", &ResendOutput::Status),
                   Field("result", &ResendOutput::Result),
                   Field("email", &ResendOutput::Email, kOmitEmpty),
                   Field("retry_after_seconds", &ResendOutput::RetryAfterSeconds, kOmitEmpty),
                   Field("error", &ResendOutput::Error, kOmitEmpty))
}  // namespace device_auth

namespace dashboard {
// UpTime needs its own mapping because InfoOutput nests it as an object: "uptime" holds "number"
// and "unit", for instance "5" and "sec". The other measurements are quoted text, such as "7.74"
// for "mem_total", which leaves "status" as the one bool.
VANTLE_JSON_FIELDS(UpTime, Field("number", &UpTime::Number), Field("unit", &UpTime::Unit))
VANTLE_JSON_FIELDS(InfoOutput, Field("uptime", &InfoOutput::UpTime),
                   Field("cpu_cores", &InfoOutput::CPUCores),
                   Field("cpu_usage", &InfoOutput::CPUUsage),
                   Field("mem_total", &InfoOutput::MemTotal),
                   Field("mem_usage", &InfoOutput::MemUsage),
                   Field("cpu_temperature", &InfoOutput::CPUTemperature),
                   Field("disk_total", &InfoOutput::DiskTotal),
                   Field("disk_usage", &InfoOutput::DiskUsage),
                   Field("status", &InfoOutput::Status))
}  // namespace dashboard

}  // namespace vantle::model
