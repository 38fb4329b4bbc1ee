/*
 * Turns command-line words into requests to the local daemon and prints the answers in the chosen
 * language. Run strips any leading language options and builds a printer from the environment or
 * from the option. Help and version are answered locally. Any other command goes to Command with
 * the socket path; its methods each talk to the daemon and return the exit status: 0 done, 1
 * daemon or request failure, 2 usage error.
 */
#include "cmd/quorvalen/cli.h"

#include <algorithm>

#include "internal/daemon/localapi_client.h"
#include "internal/daemon/socket_path.h"
#include "internal/daemon/status/mesh.h"
#include "internal/daemon/status/status_json.h"
#include "internal/i18n/i18n.h"
#include "platform/base/quote.h"
#include "platform/base/tabwriter.h"
#include "platform/json/codec.h"

namespace qv::cli {
namespace {

// Written to err both for help, with status 0, and after a usage error, with status 2.
constexpr std::string_view kUsage =
    "quorvalen — Quorvalen CLI\n"
    "\n"
    "Usage:\n"
    "  quorvalen --lang <locale> ... select en, zh-Hans or ja for this command\n"
    "  quorvalen status [--json]     show mesh state and peers\n"
    "  quorvalen exit list           list available exit nodes\n"
    "  quorvalen version             print version\n"
    "\n"
    "Set QUORVALEN_LANG to keep a language choice across commands.\n";

// Printed with status 2 for any exit subcommand other than list, use, clear or its alias none.
constexpr std::string_view kExitUsage =
    "usage:\n"
    "  quorvalen exit list            list available exit nodes\n"
    "  quorvalen exit use <name>      route all traffic through an exit node\n"
    "  quorvalen exit clear           resume direct egress\n";

constexpr std::string_view kExitUseUsage = "usage: quorvalen exit use <name|mesh-ip>\n";

// Everything the daemon sends is shown through this, so a hostile name cannot reach the
// terminal as control sequences or break the table's lines.
std::string S(std::string_view daemon_text) { return SanitizeTerminalText(daemon_text); }

std::string ErrorText(const Error& e) { return S(e.message()); }

// Holds what each daemon command needs. The context and the printer are kept by reference, so a
// Command must not outlive them; the socket path is its own copy.
class Command {
 public:
  Command(const Context& ctx, const i18n::Printer& p, std::string socket, std::ostream& out,
          std::ostream& err)
      : ctx_(ctx), p_(p), socket_(std::move(socket)), out_(out), err_(err) {}

  // Fetches one status snapshot. It prints the whole snapshot as indented JSON, or else as
  // localised summary lines followed by a table with one row per peer.
  int Status(bool as_json) {
    auto st = daemon::FetchStatus(ctx_, socket_);
    if (!st.ok()) {
      err_ << "quorvalen: cannot reach quorvalend at " << socket_ << ": " << ErrorText(st.error())
           << '\n';
      // Starting a daemon that is already running would not help someone it refuses.
      if (!st.error().Is(daemon::ErrSocketPermission())) {
        err_ << "is the daemon running? start it with: quorvalend\n";
      }
      return 1;
    }
    if (as_json) {
      out_ << json::MarshalIndent(*st, "", "  ") << '\n';
      return 0;
    }
    Line("status.state", {{"state", S(st->State)}});
    Line("status.coord", {{"coord", S(st->CoordURL)}});
    if (!st->Self.MeshIP.empty()) {
      Line("status.self",
           {{"ip", S(st->Self.MeshIP)}, {"name", S(st->Self.Name)}, {"key", S(st->Self.KeyShort)}});
    }
    ExitLine(*st);
    Line(st->KillSwitch ? "status.killswitch.armed" : "status.killswitch.off", {});
    if (!st->DNS.empty()) Line("status.dns", {{"resolver", S(st->DNS)}});
    Line("status.netmap", {{"version", st->Version}, {"count", st->Peers.size()}});
    out_ << '\n';
    if (st->Peers.empty()) {
      Line("status.nopeers", {});
      return 0;
    }
    TabWriter tw(out_, 0, 2);
    tw.Write(p_.T("status.peers.header") + "\n");
    // Every cell from the daemon goes through S, so a tab or newline in a name cannot shift
    // columns; Online is shown as the translated yes or no.
    for (const daemon::PeerStatus& peer : st->Peers) {
      tw.Write(S(peer.MeshIP) + "\t" + S(peer.Name) + "\t" + S(peer.Role) + "\t" +
               S(peer.PathType) + "\t" + YesNo(peer.Online) + "\t" + S(peer.KeyShort) + "\n");
    }
    tw.Flush();
    return 0;
  }

  // Lists only peers whose role is exit. A peer is marked active when its name equals ActiveExit,
  // otherwise connecting when it equals SelectedExit, so active wins if both names match.
  int ExitList() {
    auto st = daemon::FetchStatus(ctx_, socket_);
    if (!st.ok()) {
      err_ << "quorvalen: cannot reach quorvalend: " << ErrorText(st.error()) << '\n';
      return 1;
    }
    TabWriter tw(out_, 0, 2);
    tw.Write(p_.T("exit.list.header") + "\n");
    int rows = 0;
    for (const daemon::PeerStatus& peer : st->Peers) {
      if (peer.Role != "exit") continue;
      std::string marker;
      if (peer.Name == st->ActiveExit) {
        marker = p_.T("exit.list.active");
      } else if (peer.Name == st->SelectedExit) {
        marker = p_.T("exit.list.connecting");
      }
      tw.Write(S(peer.MeshIP) + "\t" + S(peer.Name) + "\t" + YesNo(peer.Online) + "\t" + marker +
               "\n");
      ++rows;
    }
    tw.Flush();
    // The header is always printed, even when no row follows it; the none line then comes after
    // it.
    if (rows == 0) Line("exit.none", {});
    return 0;
  }

  // Asks the daemon to switch exits, confirms with the name as typed, and reprints the current
  // exit from a fresh status.
  int ExitUse(const std::string& name) {
    if (Error e = daemon::UseExit(ctx_, socket_, name); !e.ok()) return Fail(e);
    Line("exit.using", {{"name", name}});
    PrintCurrentExit();
    return 0;
  }

  // Like ExitUse, a failed request prints one error line and returns 1 before any confirmation.
  int ExitClear() {
    if (Error e = daemon::ClearExit(ctx_, socket_); !e.ok()) return Fail(e);
    Line("exit.cleared", {});
    PrintCurrentExit();
    return 0;
  }

  // Resolves the name through the daemon and prints the address it returns, passed through S like
  // any other daemon text.
  int Dns(const std::string& name) {
    auto ip = daemon::Resolve(ctx_, socket_, name);
    if (!ip.ok()) return Fail(ip.error());
    out_ << S(*ip) << '\n';
    return 0;
  }

 private:
  void Line(std::string_view key, std::initializer_list<i18n::Arg> args) {
    out_ << p_.T(key, args) << '\n';
  }

  std::string YesNo(bool b) const { return p_.T(b ? "common.yes" : "common.no"); }

  // An active exit takes precedence over one that is still being selected; with neither set, the
  // none line is printed.
  void ExitLine(const daemon::Status& st) {
    if (!st.ActiveExit.empty()) {
      Line("status.exit.active", {{"name", S(st.ActiveExit)}});
    } else if (!st.SelectedExit.empty()) {
      Line("status.exit.connecting", {{"name", S(st.SelectedExit)}});
    } else {
      Line("status.exit.none", {});
    }
  }

  // A failure here says nothing: the change itself went through.
  void PrintCurrentExit() {
    if (auto st = daemon::FetchStatus(ctx_, socket_); st.ok()) ExitLine(*st);
  }

  int Fail(const Error& e) {
    err_ << "quorvalen: " << ErrorText(e) << '\n';
    return 1;
  }

  const Context& ctx_;
  const i18n::Printer& p_;
  std::string socket_;
  std::ostream& out_;
  std::ostream& err_;
};

// The word at index i, or "" when there is none: an empty word counts as no word.
std::string Word(const std::vector<std::string>& words, size_t i) {
  return i < words.size() ? words[i] : std::string();
}

}  // namespace

// Consumes any number of leading language options, each later one overriding the earlier, and
// stops at the first other word; everything from there on is the command. Example:
// {"--lang","ja","--lang=en","status"} gives lang en and rest {"status"}.
Result<GlobalOptions> parseGlobalOptions(const std::vector<std::string>& args) {
  constexpr std::string_view kEq = "--lang=";
  GlobalOptions g;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--lang") {
      // A trailing --lang, or one followed by an empty word, is an error; any other next word is
      // taken as the language, even a command name.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return Error::New("--lang requires a language such as en, zh-Hans or ja");
      }
      g.lang = args[i + 1];
      i += 2;
    } else if (a.size() > kEq.size() && a.starts_with(kEq)) {
      g.lang = a.substr(kEq.size());
      ++i;
    } else {
      break;  // "--lang=" alone is the command
    }
  }
  g.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return g;
}

int Run(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& out,
        std::ostream& err) {
  return Run(Background(), args, getenv, out, err);
}

int Run(const Context& ctx, const std::vector<std::string>& args, const Getenv& getenv,
        std::ostream& out, std::ostream& err) {
  // The printer is optional only so that emplace can rebuild it in place: first from the
  // environment, then again if a language option named one.
  std::optional<i18n::Printer> p;
  p.emplace(i18n::pickLocale(getenv));
  auto opts = parseGlobalOptions(args);
  // A bad language option prints its message and the usage, and exits 2 before any command runs.
  if (!opts.ok()) {
    err << "quorvalen: " << opts.error().message() << "\n\n" << kUsage;
    return 2;
  }
  if (!opts->lang.empty()) p.emplace(opts->lang);
  const std::vector<std::string>& words = opts->rest;
  if (words.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string& cmd = words[0];
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    err << kUsage;
    return 0;
  }
  if (cmd == "version") {
    out << kVersionLine << '\n';
    return 0;
  }
  // Help and version have already returned, so they work without any daemon or socket.
  Command c(ctx, *p, daemon::DefaultSocketPath(getenv), out, err);
  if (cmd == "status") {
    // --json is honoured anywhere after status; any other words there are ignored.
    const bool as_json = std::find(words.begin() + 1, words.end(), "--json") != words.end();
    return c.Status(as_json);
  }
  if (cmd == "exit") {
    const std::string sub = Word(words, 1);
    if (sub == "list") return c.ExitList();
    if (sub == "clear" || sub == "none") return c.ExitClear();
    if (sub == "use") {
      const std::string name = Word(words, 2);
      // An empty third word counts as missing, so use with an empty name is a usage error, not a
      // request.
      if (name.empty()) {
        err << kExitUseUsage;
        return 2;
      }
      return c.ExitUse(name);
    }
    err << kExitUsage;
    return 2;
  }
  if (cmd == "dns") {
    const std::string name = Word(words, 1);
    if (name.empty()) {
      err << "usage: quorvalen dns <name>   resolve a DododADA name (e.g. laptop.alice."
          << daemon::kMeshDomain << ")\n";
      return 2;
    }
    return c.Dns(name);
  }
  // Any other first word is reported quoted, followed by the usage, with status 2.
  err << "quorvalen: unknown command " << Quote(cmd) << "\n\n" << kUsage;
  return 2;
}

}  // namespace qv::cli
