// Test support: an agent (namespace A) and the test controller (namespace C) joined by
// a veth pair, A's default route through C. The controller runs test-controller with a
// replies folder and a record folder; the agent runs "p2p-testnode cp-agent" on records
// made by cp-store. Each takes its commands from a FIFO. Destroying the pair stops both
// programs and removes the namespaces. Needs root; check ok() (and why()) before use.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"
#include "tests/e2e/controlplane/commanded_child.h"

namespace vantle::e2e {

class ControlPlanePair {
 public:
  using NetNamespace = platform::testing::NetNamespace;
  using NsChild = platform::testing::NsChild;

  // `testnode` and `controller` are the programs' paths; `files` go into the replies
  // folder (name, content).
  ControlPlanePair(const std::string& testnode, const std::string& controllerProgram,
                   const std::vector<std::pair<std::string, std::string>>& files)
      : dir_("vantle-cppair") {
    setUp(testnode, controllerProgram, files);
  }
  ControlPlanePair(const ControlPlanePair&) = delete;
  ControlPlanePair& operator=(const ControlPlanePair&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const NetNamespace& agentNs() const { return a_; }
  const NetNamespace& controllerNs() const { return c_; }
  NsChild& agent() { return agent_->child(); }
  NsChild& controller() { return controller_->child(); }
  const std::string& mgmtPort() const { return mgmtPort_; }
  // The agent's state folder (its database is var/lib/vantle-agent/vantle-agent.db).
  std::string agentRoot() const { return dir_.path() + "/agent"; }

  // One command line to the agent, or to the controller.
  bool Send(const std::string& line) { return agent_->Send(line); }
  bool SendController(const std::string& line) { return controller_->Send(line); }
  // Sends and returns the agent's next line that starts with `reply`.
  std::string Ask(const std::string& line, const std::string& reply) { return agent_->Ask(line, reply); }
  // The agent kernel's count of packets sent to 100.64.0.0/10 ("" on failure).
  std::string KernelCounter() const {
    auto r = a_.Exec({"nft", "list", "chain", "inet", "cpguard", "out"});
    return r ? *r : "";
  }

 private:
  void setUp(const std::string& testnode, const std::string& controllerProgram,
             const std::vector<std::pair<std::string, std::string>>& files) {
    if (!a_.ok() || !c_.ok()) return fail("namespaces: " + (a_.ok() ? c_ : a_).error().Message());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "pa", "type", "veth", "peer", "name", "pc", "netns", c_.name()},
             {"addr", "add", "10.79.1.1/24", "dev", "pa"},
             {"link", "set", "pa", "up"},
             // A's host network would carry 100.64.0.0/10 to C: only the counter tells
             // that none of it went that way.
             {"route", "add", "default", "via", "10.79.1.2"}}) {
      if (auto r = a_.Ip(args); !r) return fail(r.error().Message());
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"addr", "add", "10.79.1.2/24", "dev", "pc"},
                                                                   {"link", "set", "pc", "up"}}) {
      if (auto r = c_.Ip(args); !r) return fail(r.error().Message());
    }
    const std::string rules = dir_.path() + "/rules.nft";
    std::ofstream(rules) << "table inet cpguard {\n"
                            "  chain out { type filter hook output priority 0; ip daddr 100.64.0.0/10 counter; }\n"
                            "}\n";
    if (auto r = a_.Exec({"nft", "-f", rules}); !r) return fail(r.error().Message());

    const std::string replies = dir_.path() + "/replies";
    ::mkdir(replies.c_str(), 0755);
    for (const auto& [name, content] : files) {
      const std::filesystem::path file = replies + "/" + name;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << content;
    }

    const std::string record = dir_.path() + "/record";
    ::mkdir(record.c_str(), 0755);
    controller_ = std::make_unique<CommandedChild>(
        c_,
        controllerProgram + " --key " + dir_.path() + "/ctl.key --listen /ip4/10.79.1.2/udp/4001/quic-v1" +
            " --replies " + replies + " --record " + record,
        dir_.path() + "/ctl.in");
    if (!controller_->ok()) return fail("controller: no reader on its command FIFO");
    controllerID_ = after(controller().WaitFor("peer "), "peer ");
    if (controllerID_.empty() || controller().WaitFor("ready").empty()) return fail("controller: " + controller().Output());

    const std::string root = dir_.path() + "/agent";
    auto stored = a_.Exec({testnode, "cp-store", "--root", root, "--controller", controllerID_});
    if (!stored || !stored->starts_with("agent ")) return fail("cp-store failed");

    agent_ = std::make_unique<CommandedChild>(
        a_,
        testnode + " cp-agent --root " + root + " --controller-addr /ip4/10.79.1.2/udp/4001/quic-v1/p2p/" + controllerID_,
        dir_.path() + "/agent.in");
    if (!agent_->ok()) return fail("agent: no reader on its command FIFO");
    mgmtPort_ = after(agent().WaitFor("mgmt-port "), "mgmt-port ");
    if (mgmtPort_.empty() || agent().WaitFor("cp ") != "cp enabled") return fail("agent: " + agent().Output());
  }

  static std::string after(const std::string& line, const std::string& prefix) {
    return line.starts_with(prefix) ? line.substr(prefix.size()) : std::string();
  }
  void fail(std::string why) { why_ = std::move(why); }

  platform::testing::TempDir dir_;
  NetNamespace a_{"cpa"}, c_{"cpc"};
  std::unique_ptr<CommandedChild> controller_;
  std::unique_ptr<CommandedChild> agent_;
  std::string controllerID_;
  std::string mgmtPort_;
  std::string why_;
};

}  // namespace vantle::e2e
