/*
 * Serves the load and the two saves of the configuration. A full save decodes, canonicalises and
 * checks the request, stores it, then compares the record in force before and after to decide
 * which proxies, servers and planes must follow. The basic save changes the name, key and two
 * switches, and leaves ports alone. What a save does to the rest of the daemon goes through a
 * SaveEffects set, which SetEffects can replace. One lock is held for the whole of either save, so
 * their steps do not interleave; loading does not take it.
 */
#include "api/features/config/config.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/controller/controlPlane/controlPlane/control_plane.h"
#include "internal/controller/report/report.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/jumpToService/jump_to_service.h"
#include "internal/logger/logger.h"
#include "internal/service/service.h"
#include "internal/webServer/handlers.h"
#include "internal/webServer/server.h"
#include "platform/port_probe.h"

namespace vantle::api::features::config {
namespace {

namespace cfg = vantle::config;
using model::config::ConfigInput;

// Serialises the two saves.
std::mutex& ConfigLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

struct Effects {
  std::mutex mu;
  // Filled on first use, so SetEffects is needed only to replace the defaults.
  SaveEffects effects = DefaultEffects();
};
Effects& CurrentEffects() {
  static auto* e = new Effects;
  return *e;
}
SaveEffects Take() {
  auto& e = CurrentEffects();
  std::lock_guard lk(e.mu);
  // Returns a copy, so the effects run without this mutex held, and a SetEffects during a save
  // applies from the next one.
  return e.effects;
}

logger::Entry Log(std::string_view fn) { return logger::With({{"module", "api"}, {"fn", std::string(fn)}}); }
logger::Entry SaveLog() { return Log("save_config"); }

// Decodes the body; an undecodable one is answered 503 with the decoder's text.
bool Decode(webserver::Context& c, ConfigInput& in) {
  if (auto st = model::FromJson(c.req.body, in); !st) {
    SaveLog().WithError(st.error()).Error("Configuration save failed: invalid JSON request body");
    webserver::ReplyError(c, 503, st.error().Message());
    return false;
  }
  return true;
}

void ReplyOK(webserver::Context& c) {
  model::config::Output out;
  out.Status = true;
  webserver::Answer(c, util::Status{}, out);
}

void Fail(webserver::Context& c, const std::string& text) { webserver::ReplyFailure(c, util::Error::New(text)); }

// "0" is not off: it stands for a port still to be chosen.
bool IsOff(std::string_view port) { return port.empty() || port == "none"; }

// The proxies of one management port follow its port in force.
void MoveProxy(const SaveEffects& fx, const std::string& before, const std::string& now) {
  if (before == now) return;
  // The old proxy is stopped before the new one starts. From "8080" to "none" only the stop runs;
  // from "none" to "8080" only the start.
  if (!IsOff(before) && fx.stopProxy) fx.stopProxy(before);
  if (!IsOff(now) && fx.startProxy) fx.startProxy(now);
}

// The server is sent the port in force, not the requested text, so a requested "0" arrives as
// whatever the record in force holds. The stored and requested texts serve the log alone.
void HandOver(util::Chan<std::string>* ch, std::string_view server, const std::string& stored,
              const std::string& requested, const std::string& now) {
  SaveLog()
      .WithFields({{"from", stored}, {"to", requested}})
      .Info(fmt::format("{} management port configuration changed", server));
  if (!ch) return;
  // The wait is bounded because the caller holds the configuration lock. A timeout is logged and
  // the save still succeeds, as the record is already stored.
  if (auto st = ch->Send(now, std::chrono::steady_clock::now() + kPortHandOverWait); !st) {
    SaveLog().WithError(st.error()).Error(fmt::format("{} management server did not take its new port", server));
    return;
  }
  SaveLog().Debug(fmt::format("{} management port update notification sent", server));
}

void RestartPlane(const std::function<bool()>& restart, std::string_view plane, const std::string& stored,
                  const std::string& requested) {
  SaveLog()
      .WithFields({{"from", stored}, {"to", requested}})
      .Info(fmt::format("{} tunnel port configuration changed", plane));
  // False covers both a missing function and a plane that is not running; neither fails the save.
  if (restart && restart()) {
    SaveLog().Debug(fmt::format("{} tunnel port service restarted", plane));
  } else {
    SaveLog().Debug(fmt::format("{} is not running: it takes the new tunnel port when it starts", plane));
  }
}

void FullSave(webserver::Context& c) {
  std::lock_guard lk(ConfigLock());
  ConfigInput in;
  if (!Decode(c, in)) return;
  SaveLog().Debug("Configuration input received and validated");
  in = Canonical(std::move(in));
  const SaveEffects fx = Take();

  auto loaded = cfg::LoadConfig();
  // A load error does not end the save: the checks go on with the record that came back with it.
  if (loaded.error) SaveLog().WithError(loaded.error).Error("Failed to load existing config");
  const cfg::ConfigOutput& stored = loaded.config;
  // Must be a copy taken before SaveConfig; comparing it with the record read afterwards is what
  // reveals which ports moved.
  const cfg::ConfigOutput previous = cfg::VANTLEAGENTCFG();

  const auto failures = CheckFullSave(in, stored, previous, fx.probe);
  for (const auto& f : failures) {
    logger::Entry e = SaveLog();
    for (const auto& [k, v] : f.fields) e = e.WithField({k, v});
    e.Error(f.log);
  }
  // Nothing has been stored or switched up to here, so a refused request leaves the configuration
  // as it was.
  if (!failures.empty()) return Fail(c, failures.back().reply);

  // Load hands out the mask in place of the key. A client that sends the mask back, or an empty
  // key, keeps the stored key; otherwise the mask itself would be saved as the key.
  const std::string key = in.ProvisionKey.empty() || in.ProvisionKey == kMaskedKey ? stored.ProvisionKey : in.ProvisionKey;
  if (auto st = cfg::SaveConfig(key, in.HostName, in.DisableCheckUpdate, in.EnableIntranetMode, in.MgmtPortHttp,
                                in.MgmtPortHttps, in.ControlPlaneTunPort, in.DataPlaneTunPort);
      !st) {
    SaveLog().WithError(st.error()).Error("Failed to save config");
    return webserver::ReplyFailure(c, st.error());
  }
  if (fx.saveToController) fx.saveToController();
  // Read again after the save, since the port in force can differ from the request, as when "0" is
  // resolved.
  const cfg::ConfigOutput now = cfg::VANTLEAGENTCFG();

  MoveProxy(fx, previous.MgmtPortHttp, now.MgmtPortHttp);
  MoveProxy(fx, previous.MgmtPortHttps, now.MgmtPortHttps);
  // Only a port in force that changed re-binds or restarts anything: a request that
  // restates the port the daemon already holds (a stored "0" resolved to it) does not.
  if (previous.MgmtPortHttp != now.MgmtPortHttp) {
    HandOver(fx.httpPortChange, "HTTP", stored.MgmtPortHttp, in.MgmtPortHttp, now.MgmtPortHttp);
  }
  if (previous.MgmtPortHttps != now.MgmtPortHttps) {
    HandOver(fx.httpsPortChange, "HTTPS", stored.MgmtPortHttps, in.MgmtPortHttps, now.MgmtPortHttps);
  }
  if (previous.ControlPlaneTunPort != now.ControlPlaneTunPort) {
    RestartPlane(fx.restartControlPlane, "Control plane", stored.ControlPlaneTunPort, in.ControlPlaneTunPort);
  }
  if (previous.DataPlaneTunPort != now.DataPlaneTunPort) {
    RestartPlane(fx.restartDataPlane, "Data plane", stored.DataPlaneTunPort, in.DataPlaneTunPort);
  }
  ReplyOK(c);
}

void BasicSave(webserver::Context& c) {
  std::lock_guard lk(ConfigLock());
  ConfigInput in;
  if (!Decode(c, in)) return;
  // The four ports are not this save's business.
  const SaveEffects fx = Take();
  // The setters run one after another and the first error skips the rest. No step here undoes an
  // earlier one, so a failed reply can follow a partly applied request.
  util::Status st = cfg::Rename(in.HostName);
  // Only the mask leaves the key alone. Unlike in the full save, an empty key is passed on to the
  // setter.
  if (st && in.ProvisionKey != kMaskedKey) {
    st = fx.setProvisionKey ? fx.setProvisionKey(in.ProvisionKey) : cfg::SetProvisionKey(in.ProvisionKey);
  }
  if (st) st = cfg::SetDisableCheckUpdate(in.DisableCheckUpdate);
  if (st) st = cfg::SetEnableIntranetMode(in.EnableIntranetMode);
  if (!st) return webserver::ReplyFailure(c, st.error());
  ReplyOK(c);
}

void Load(webserver::Context& c) {
  auto loaded = cfg::LoadConfig();
  if (loaded.error) {
    Log("LoadConfig").WithError(loaded.error).Error("Failed to load config");
    return webserver::ReplyFailure(c, loaded.error);
  }
  // The client learns whether a key is set, not its value: an empty key is shown as empty and any
  // other as the mask.
  const cfg::ConfigOutput& v = loaded.config;
  const nlohmann::json out = {
      {"provision_key", v.ProvisionKey.empty() ? "" : std::string(kMaskedKey)},
      {"host_name", v.HostName},
      {"disable_check_update", v.DisableCheckUpdate},
      {"enable_intranet_mode", v.EnableIntranetMode},
      {"mgmt_port_http", v.MgmtPortHttp},
      {"mgmt_port_https", v.MgmtPortHttps},
      {"controlplane_tun_port", v.ControlPlaneTunPort},
      {"dataplane_tun_port", v.DataPlaneTunPort},
      {"status", true},
  };
  webserver::WriteReply(c, util::APITemplate({}, out.dump()));
}

// A plane that runs is switched off and on again through the planes the service
// toggle switches; one that is off is left off.
bool Restart(const service::PlanePtr& plane, std::string_view name) {
  if (!plane) return false;
  // A failed stop is logged and the start is still tried. The result is true in either case: it
  // says that a restart was attempted, not that it worked.
  if (auto st = plane->SetStatus(service::kDisable, false); !st) {
    SaveLog().WithError(st.error()).Error(fmt::format("Failed to stop the {} for its new tunnel port", name));
  }
  if (auto st = plane->SetStatus(service::kEnable, false); !st) {
    SaveLog().WithError(st.error()).Error(fmt::format("Failed to start the {} on its new tunnel port", name));
  }
  return true;
}

// Under the toggle lock: a toggle that turns a plane off is not undone by the restart.
bool RestartControlPlane() {
  bool restarted = false;
  service::WithToggleLock([&] {
    auto cp = controlplane::CurrentControlPlane();
    // Tested inside the lock, so the plane cannot be toggled between this test and the restart.
    if (!cp || !cp->Status) return;
    restarted = Restart(service::CurrentEnvironment().controlPlane, "control plane");
  });
  return restarted;
}

bool RestartDataPlane() {
  bool restarted = false;
  // Test and restart share one hold of the toggle lock, as for the control plane.
  service::WithToggleLock([&] {
    if (!dataplane::dataplane::CurrentRunning()) return;
    restarted = Restart(service::CurrentEnvironment().dataPlane, "data plane");
  });
  return restarted;
}

}  // namespace

SaveEffects DefaultEffects() {
  SaveEffects fx;
  // The result is dropped: failing to pass the configuration to the controller does not fail a
  // save that is already stored.
  fx.saveToController = [] { (void)report::SaveToController(); };
  fx.startProxy = [](std::string_view p) { jumptoservice::StartProxy(p); };
  fx.stopProxy = [](std::string_view p) { jumptoservice::StopProxy(p); };
  // The set holds plain pointers to the servers' channels and does not own them; a null one makes
  // HandOver skip the send.
  fx.httpPortChange = &webserver::HTTPPortChange();
  fx.httpsPortChange = &webserver::HTTPSPortChange();
  fx.restartControlPlane = &RestartControlPlane;
  fx.restartDataPlane = &RestartDataPlane;
  fx.probe = &platform::CheckPortAvailable;
  fx.setProvisionKey = &cfg::SetProvisionKey;
  return fx;
}

void SetEffects(SaveEffects effects) {
  auto& e = CurrentEffects();
  std::lock_guard lk(e.mu);
  // Replaces the whole set. Members left empty are skipped by the saves, except setProvisionKey,
  // for which the basic save falls back to the configuration's own setter.
  e.effects = std::move(effects);
}

webserver::HandlerFunc SaveBasicConfig() { return &BasicSave; }
webserver::HandlerFunc SaveConfig() { return &FullSave; }
webserver::HandlerFunc LoadConfig() { return &Load; }

}  // namespace vantle::api::features::config
