// Test support: an agent (namespace A) and the test controller (namespace C) joined by
// a veth pair, A's default route through C. The controller runs test-controller with a
// replies folder and a record folder; the agent runs "p2p-testnode cp-agent" on records
// made by cp-store. Each takes its commands from a FIFO. Destroying the pair stops both
// programs and removes the namespaces. Needs root; check ok() (and why()) before use.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/netns.h"
#include "platform/testing/temp_root.h"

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
  ~ControlPlanePair() {
    if (commands_ >= 0) ::close(commands_);
    if (controllerCommands_ >= 0) ::close(controllerCommands_);
  }
  ControlPlanePair(const ControlPlanePair&) = delete;
  ControlPlanePair& operator=(const ControlPlanePair&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const NetNamespace& agentNs() const { return a_; }
  const NetNamespace& controllerNs() const { return c_; }
  NsChild& agent() { return *agent_; }
  NsChild& controller() { return *controller_; }
  const std::string& mgmtPort() const { return mgmtPort_; }
  // The agent's state folder (its database is var/lib/vantle-agent/vantle-agent.db).
  std::string agentRoot() const { return dir_.path() + "/agent"; }

  // One command line to the agent, or to the controller.
  bool Send(const std::string& line) { return sendLine(commands_, line); }
  bool SendController(const std::string& line) { return sendLine(controllerCommands_, line); }
  // Sends and returns the agent's next line that starts with `reply`.
  std::string Ask(const std::string& line, const std::string& reply) {
    if (!Send(line)) return "";
    return agent_->WaitFor(reply);
  }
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
    controller_ = withFifo(c_, "ctl.in",
                           controllerProgram + " --key " + dir_.path() + "/ctl.key --listen /ip4/10.79.1.2/udp/4001/quic-v1" +
                               " --replies " + replies + " --record " + record,
                           controllerCommands_);
    if (controllerCommands_ < 0) return fail("controller: no reader on its command FIFO");
    controllerID_ = after(controller_->WaitFor("peer "), "peer ");
    if (controllerID_.empty() || controller_->WaitFor("ready").empty()) return fail("controller: " + controller_->Output());

    const std::string root = dir_.path() + "/agent";
    auto stored = a_.Exec({testnode, "cp-store", "--root", root, "--controller", controllerID_});
    if (!stored || !stored->starts_with("agent ")) return fail("cp-store failed");

    agent_ = withFifo(a_, "agent.in",
                      testnode + " cp-agent --root " + root + " --controller-addr /ip4/10.79.1.2/udp/4001/quic-v1/p2p/" +
                          controllerID_,
                      commands_);
    if (commands_ < 0) return fail("agent: no reader on its command FIFO");
    mgmtPort_ = after(agent_->WaitFor("mgmt-port "), "mgmt-port ");
    if (mgmtPort_.empty() || agent_->WaitFor("cp ") != "cp enabled") return fail("agent: " + agent_->Output());
  }

  // Starts `command` in `ns` with a new FIFO of the pair's folder as its standard input;
  // `writer` becomes the FIFO's write end (-1 when the program never opened it).
  std::unique_ptr<NsChild> withFifo(const NetNamespace& ns, const std::string& name, const std::string& command,
                                    int& writer) {
    const std::string fifo = dir_.path() + "/" + name;
    ::mkfifo(fifo.c_str(), 0600);
    auto child = std::make_unique<NsChild>(ns, std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " < " + fifo});
    // The shell opens the FIFO for reading; until then there is no reader.
    for (int i = 0; i < 1000 && writer < 0; ++i) {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer < 0) ::usleep(10000);
    }
    if (writer >= 0) ::fcntl(writer, F_SETFL, 0);
    return child;
  }
  static bool sendLine(int fd, const std::string& line) {
    const std::string l = line + "\n";
    return fd >= 0 && ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  static std::string after(const std::string& line, const std::string& prefix) {
    return line.starts_with(prefix) ? line.substr(prefix.size()) : std::string();
  }
  void fail(std::string why) { why_ = std::move(why); }

  platform::testing::TempDir dir_;
  NetNamespace a_{"cpa"}, c_{"cpc"};
  std::unique_ptr<NsChild> controller_;
  std::unique_ptr<NsChild> agent_;
  std::string controllerID_;
  std::string mgmtPort_;
  int commands_ = -1;
  int controllerCommands_ = -1;
  std::string why_;
};

}  // namespace vantle::e2e
