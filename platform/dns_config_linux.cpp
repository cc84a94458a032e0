/*
 * Changes and restores the host's DNS servers. SetInterfaceDNS and InterfaceDNSListing ask
 * ResolvedManagesResolverFile on each call whether to run `resolvectl` or to work on the resolver
 * file. On the file path, WriteResolverFile saves a system-owned file before replacing it, and
 * RestoreResolverFile reverses that. Both rely on OurServers to tell from the text alone whether
 * the current file was written here, so no state is held in memory and a restore also works after
 * a restart. File replacement goes through WriteTemp and ReplaceFile.
 */
#include "platform/dns_config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/command.h"
#include "platform/net_config.h"
#include "platform/paths.h"
#include "util/fd.h"
#include "util/file.h"
#include "util/text.h"

namespace vantle::platform {
namespace {

constexpr size_t kMaxResolverFile = 1 << 20;

// The errno value goes in twice: as text for the reader and as a cause that callers can test. `e`
// is passed by value because later system calls may change errno.
util::Error FileError(std::string_view op, const std::string& path, int e) {
  return util::Error::WithCauses(fmt::format("{} {}: {}", op, path,
                                             util::Error(MakeSysError(e)).Message()),
                                 {MakeSysError(e)});
}

// Reads a whole (small) file; a missing one reads as "" with `missing` set.
util::Result<std::string> ReadFile(const std::string& path, bool* missing = nullptr) {
  bool absent = false;
  // The limit passed is one byte above kMaxResolverFile, so a file of exactly 1,048,576 bytes is
  // accepted while a longer one shows itself by its size and is refused instead of being used cut
  // short.
  auto text = util::ReadFile(path, kMaxResolverFile + 1, &absent);
  // Absence counts as success only for callers that pass `missing`. The flag is set to true here
  // but not cleared, so callers initialise it to false.
  if (!text && absent && missing) {
    *missing = true;
    return std::string();
  }
  if (text && text->size() > kMaxResolverFile) return util::Errorf("read {}: file too large", path);
  return text;
}

// The file a path names, through symbolic links, so that a rename replaces the
// target and keeps the link.
std::string RealTarget(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

util::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data, so the loop drops what was accepted and continues with
  // the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Forces the data to disk before the caller renames the file, so that after a crash the final
  // name does not point at content that was never stored.
  if (::fsync(fd) != 0) return FileError("sync", path, errno);
  return {};
}

// Writes `content` to a new temporary file beside `target`; returns its path.
util::Result<std::string> WriteTemp(const std::string& target, std::string_view content) {
  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  // The temporary file sits in the target's own directory because rename and link work only within
  // one file system. For "/etc/resolv.conf" the template is "/etc/.resolv.conf.vantle-XXXXXX"; a
  // directory of "/" becomes "" to avoid a double slash.
  std::string tmpl = fmt::format("{}/.{}.vantle-XXXXXX", dir == "/" ? "" : dir, base);
  util::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return FileError("create temporary file for", target, errno);
  util::Status st = WriteAll(fd.get(), content, tmpl);
  // mkostemp creates the file readable by its owner only. The resolver file has to be readable by
  // every user's processes, and the mode is set before the file gets its final name.
  if (st.ok() && ::fchmod(fd.get(), 0644) != 0) st = FileError("chmod", tmpl, errno);
  fd.reset();
  if (!st.ok()) {
    ::unlink(tmpl.c_str());
    return st.error();
  }
  return tmpl;
}

// Replaces `path` with `content` atomically. A resolver file that is a mount point of
// its own (containers bind-mount it) cannot be renamed over; it is rewritten in place.
util::Status ReplaceFile(const std::string& path, std::string_view content) {
  std::string target = RealTarget(path);
  VTRY_ASSIGN(std::string tmp, WriteTemp(target, content));
  if (::rename(tmp.c_str(), target.c_str()) == 0) return {};
  // Saved before the unlink, which may overwrite errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (e != EBUSY && e != EXDEV) return FileError("rename to", target, e);
  // Opening the existing file keeps its inode, which a bind mount is tied to. O_TRUNC removes the
  // old text first, so a shorter new text leaves no old tail behind.
  util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return FileError("open", target, errno);
  return WriteAll(fd.get(), content, target);
}

// Creates `path` with `content` unless it exists; true when created.
util::Result<bool> CreateFileOnce(const std::string& path, std::string_view content) {
  VTRY_ASSIGN(std::string tmp, WriteTemp(path, content));
  // link fails with EEXIST when the name is taken, where rename would overwrite it. The check and
  // the creation are thus one step, and `path` appears with its full content.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return FileError("create", path, e);
}

// The servers of a file we wrote, or nullopt when the text is not exactly ours.
std::optional<std::vector<IPAddr>> OurServers(std::string_view text) {
  if (!text.starts_with(kResolverFileMarker)) return std::nullopt;
  std::vector<IPAddr> servers;
  std::string_view rest = text.substr(kResolverFileMarker.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.starts_with("nameserver ")) return std::nullopt;
    // "nameserver " is 11 characters long, so the address starts at offset 11.
    auto ip = ParseIP(line.substr(11));
    if (!ip) return std::nullopt;
    servers.push_back(*ip);
  }
  // Rendering the parsed servers again and comparing catches what the line checks let through,
  // such as an address spelled differently from the way RenderResolverFile prints it. Any such
  // edit makes the file count as someone else's.
  if (servers.empty() || RenderResolverFile(servers) != text) return std::nullopt;
  return servers;
}

std::vector<std::string> NameserverEntries(std::string_view text) {
  std::vector<std::string> out;
  util::ForEachLine(text, [&](std::string_view line) {
    const auto fields = util::SplitFields(line);
    // Unlike OurServers this accepts any resolver file: other directives are skipped, and the
    // address is returned as text without being parsed.
    if (fields.size() >= 2 && fields[0] == "nameserver") out.emplace_back(fields[1]);
    return true;
  });
  return out;
}

util::Status RunResolvectl(std::vector<std::string> args) {
  CommandResult r = Exec(Command{"resolvectl", std::move(args)});
  if (r.error) return r.error;
  return {};
}

}  // namespace

std::vector<std::string_view> SplitDNSList(std::string_view text) { return util::SplitFields(text, ","); }

util::Result<std::vector<IPAddr>> ParseDNSServers(std::string_view text) {
  std::vector<IPAddr> out;
  for (std::string_view word : SplitDNSList(text)) {
    std::string_view bare = word;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
      bare = bare.substr(1, bare.size() - 2);
    auto ip = ParseIP(bare);
    // The message quotes the word as the user typed it, brackets included.
    if (!ip) return util::Errorf("invalid DNS server address {:?}", std::string(word));
    out.push_back(*ip);
  }
  return out;
}

std::string RenderResolverFile(const std::vector<IPAddr>& servers) {
  std::string s(kResolverFileMarker);
  for (const auto& ip : servers) s += fmt::format("nameserver {}\n", ip.String());
  return s;
}

util::Status WriteResolverFile(const std::vector<IPAddr>& servers) {
  // A file with the marker but no servers would not be recognised by OurServers, and a later
  // restore would leave it in place.
  if (servers.empty()) return util::Error::New("no DNS server to write");
  const std::string file = ResolverFile();
  const std::string backup = ResolverBackupFile();
  bool missing = false;
  VTRY_ASSIGN(std::string current, ReadFile(file, &missing));
  // The backup is completed before the resolver file is touched, and a failure here returns early
  // with that file unchanged. A missing file reads as "", is not ours, and so gives an empty
  // backup.
  if (!OurServers(current)) {
    // The file in place is the system's: it is what a restore must bring back. A
    // backup left from before is older than this file and is replaced.
    VTRY_ASSIGN(bool created, CreateFileOnce(backup, current));
    if (!created) VTRY(ReplaceFile(backup, current));
  }
  return ReplaceFile(file, RenderResolverFile(servers));
}

util::Result<RestoreOutcome> RestoreResolverFile() {
  const std::string file = ResolverFile();
  const std::string backup = ResolverBackupFile();
  bool missing = false;
  VTRY_ASSIGN(std::string saved, ReadFile(backup, &missing));
  if (missing) return RestoreOutcome::NoBackup;
  bool file_missing = false;
  VTRY_ASSIGN(std::string current, ReadFile(file, &file_missing));
  RestoreOutcome outcome = RestoreOutcome::FileChanged;
  // A missing resolver file counts as changed: it is not recreated from the backup.
  if (!file_missing && OurServers(current)) {
    // A failure returns here, before the backup is removed, so the restore can be tried again.
    VTRY(ReplaceFile(file, saved));
    outcome = RestoreOutcome::Restored;
  }
  ::unlink(backup.c_str());  // a failed removal only leaves a stale copy behind
  return outcome;
}

util::Result<std::vector<std::string>> ResolverFileServers() {
  bool missing = false;
  VTRY_ASSIGN(std::string current, ReadFile(ResolverFile(), &missing));
  return NameserverEntries(current);
}

bool ResolvedManagesResolverFile() {
  std::string target = RealTarget(ResolverFile());
  // RealTarget has followed the links, so a plain file in /etc does not match this prefix.
  if (!target.starts_with("/run/systemd/resolve/")) return false;
  return !FindProgram("resolvectl").empty();
}

util::Status SetInterfaceDNS(std::string_view ifname, const std::vector<IPAddr>& servers) {
  if (ResolvedManagesResolverFile()) {
    std::string name(ifname);
    if (servers.empty()) return RunResolvectl({"revert", name});
    std::vector<std::string> args{"dns", name};
    for (const auto& ip : servers) args.push_back(ip.String());
    return RunResolvectl(std::move(args));
  }
  if (servers.empty()) {
    // FileChanged is also reported as success, since our servers are then no longer in the file.
    VTRY_ASSIGN(RestoreOutcome outcome, RestoreResolverFile());
    if (outcome == RestoreOutcome::NoBackup) {
      // Our servers without a backup to go back to: say so rather than claim success.
      bool missing = false;
      auto current = ReadFile(ResolverFile(), &missing);
      if (current.ok() && OurServers(*current)) {
        return util::Errorf("no backup of {} to restore", ResolverFile());
      }
    }
    return {};
  }
  return WriteResolverFile(servers);
}

util::Result<std::string> InterfaceDNSListing(std::string_view ifname) {
  if (ResolvedManagesResolverFile()) {
    CommandResult r = Exec(Command{"resolvectl", {"dns", std::string(ifname)}});
    if (r.error) return r.error;
    return r.output;
  }
  // The file has no per-interface servers, so `ifname` plays no part here. Comments and other
  // directives are left out of the listing.
  VTRY_ASSIGN(std::vector<std::string> servers, ResolverFileServers());
  std::string out;
  for (const auto& s : servers) out += fmt::format("nameserver {}\n", s);
  return out;
}

}  // namespace vantle::platform
