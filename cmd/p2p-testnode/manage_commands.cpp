// The agent's management side for tests: the event socket served on the daemon's
// table, one management command per line on standard input, and `event`, which sends
// one event to an agent's socket.
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/p2p-testnode/commands.h"
#include "internal/dataPlane/dataPlane/lifecycle.h"
#include "internal/dataPlane/dataPlane/management.h"
#include "internal/eventReceiver/event_receiver.h"
#include "internal/eventSender/event_sender.h"
#include "model/json.h"

namespace p2ptestnode {

namespace {

namespace dp = vantle::dataplane::dataplane;
namespace md = vantle::model::dataplane;
namespace es = vantle::eventsender;
using json = nlohmann::json;

// The dump has no indentation and escapes line breaks inside the error text, so an answer always
// fits on one output line.
std::string Answer(const vantle::util::Status& st) {
  return st ? json{{"status", true}}.dump() : json{{"status", false}, {"error", st.error().Message()}}.dump();
}

template <class T>
vantle::util::Result<T> Parse(const std::string& text) {
  return vantle::model::ParseJson<T>(text);
}

// Splits "edit-neighbor ID {...}" into verb, id and the remaining text, which may itself contain
// spaces. Input that does not parse is answered with the parser's error and never reaches the
// management object.
std::string Run(dp::Management& m, const std::string& line) {
  std::istringstream in(line);
  std::string verb, id, rest;
  in >> verb;
  // For other verbs the second word is already part of the JSON and has to stay in the rest.
  if (verb == "edit-neighbor" || verb == "delete-neighbor") in >> id;
  std::getline(in >> std::ws, rest);
  if (verb == "status") return vantle::model::ToJson(m.GetStatus());
  if (verb == "resend") return ResendAnswer();
  if (verb == "delete-neighbor") return Answer(m.DeleteNeighbor(id));
  if (verb == "add-neighbor") {
    // The command carries a bare list, so [...] becomes {"neighbor":[...]} to match the input
    // type.
    auto nodes = Parse<md::AddNeighborInput>("{\"neighbor\":" + rest + "}");
    return Answer(nodes ? m.AddNeighbor(vantle::model::Items(nodes->Neighbor)) : nodes.status());
  }
  if (verb == "edit-neighbor") {
    auto node = Parse<md::Node>(rest);
    return Answer(node ? m.EditNeighbor(id, *node) : node.status());
  }
  if (verb == "set-node") {
    auto input = Parse<md::SetNodeInput>(rest);
    return Answer(input ? m.SetNode(*input) : input.status());
  }
  return Answer(vantle::util::Error::New("unknown command: " + verb));
}

}  // namespace

// Returns without waiting for input. One thread reads and answers the commands in turn until
// standard input ends, and it is detached because a join would block for as long as the input
// stays open.
vantle::util::Status ServeManagement() {
  vantle::eventreceiver::ServeDaemonEvents();
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      const std::string answer = Run(dp::DefaultManagement(), line);
      std::printf("%s\n", answer.c_str());
      std::fflush(stdout);
    }
  }).detach();
  return {};
}

// The arguments start after the subcommand: "--root", DIR, NAME and perhaps DATA, hence three or
// four. Exits with 2 on wrong usage and 1 when sending fails.
int Event(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::string_view(argv[0]) != "--root") {
    std::fputs("usage: p2p-testnode event --root DIR NAME [DATA]\n", stderr);
    return 2;
  }
  ::setenv("VANTLE_AGENT_ROOT", argv[1], 1);
  auto r = es::SendEventWithTimeout(es::EventRequest(argv[2], argc == 4 ? argv[3] : "null"), es::kDefaultEventTimeout);
  json reply = json::object();
  // With exceptions off, a value that is not JSON is marked as discarded instead of ending the
  // program.
  for (const auto& [k, v] : r.reply) reply[k] = json::parse(v, nullptr, false);
  // Printed on failure too, ahead of the error line; with no reply it is {}.
  std::printf("%s\n", reply.dump().c_str());
  if (!r.error.ok()) {
    std::printf("error %s\n", r.error.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace p2ptestnode
