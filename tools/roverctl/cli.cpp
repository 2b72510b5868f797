/*
 * Turns the argument list into one filled `Options`, and holds the help text that goes with it.
 * The arguments are walked twice: a first pass only loads the settings file into `o.broker`, then
 * the environment's password is laid over it, and the second pass applies the flags from left to
 * right. Whatever is not an option is collected in `o.words` in its order, so the command and its
 * arguments may be mixed with options. The broker settings are checked as a whole only at the end,
 * once each source has had its say.
 */
#include "cli.hpp"

#include <cctype>
#include <cstdlib>

namespace ctl {

// The text contains percent signs (%Y%m%d%H%M), so it has to be printed as data and not passed as
// a printf format.
const char usage_text[] =
    "Usage: roverctl [OPTIONS] COMMAND\n"
    "  console [ID]                  devices, battery, controls; arrow keys drive (see docs/console.md)\n"
    "  send ID MOTION VAL            motion: a word of the ID's model (forward, reverse, left, right, ...)\n"
    "  send ID motion MODE VAL       motion by its mode number, for any model\n"
    "  send ID pin N on|off          one output pin\n"
    "  send ID reload                reload the video page\n"
    "  send ID reboot --yes          reboot the board\n"
    "  send ID change-id NEWID [DATE] --yes   new ID (DATE names the backup; default: now, %Y%m%d%H%M)\n"
    "  watch [ID] [--json] [--count N]         reports and presence as they arrive\n"
    "  list [--within S] [--json]    devices heard from within S seconds (default 4)\n"
    "  web [--listen HOST:PORT] [--token-file FILE]   the console in a browser (default 127.0.0.1:8080;\n"
    "                                any other address asks a token on every request)\n"
    "Options:\n"
    "  --config FILE   broker settings from the daemon's settings file ([mqtt] section: host, port,\n"
    "                  hosts, username, password, tls, ca_file, cert_file, key_file, tls_check_name)\n"
    "  -h HOST  -p PORT  -u USER\n"
    "  --cafile FILE   TLS, the broker's certificate checked against this CA (never plain TCP then)\n"
    "  --cert FILE --key FILE   TLS client certificate and its key\n"
    "  -P FILE         password from the first line of FILE (or ROVERCTL_PASSWORD in the environment)\n"
    "  --trace [ID=]FILE  console, web: a simulated board's pin trace, shown live (repeatable)\n"
    "  --json          one JSON text per line instead of plain lines\n"
    "  --help, --version\n";

// On false, `o` may be half filled, since parsing stops at the first bad argument.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& error) {
    // The settings file first, wherever it stands, so that flags override it.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--config" && !read_broker_settings(args[i + 1], o.broker, error)) return false;
    // A variable that is set but empty still counts, and replaces the file's password with an
    // empty one.
    if (const char* pw = std::getenv("ROVERCTL_PASSWORD")) o.broker.password = pw;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the option as its value, as it stands, even one that starts
        // with a dash. Moving `i` on keeps the loop from reading the value again as an option or
        // word; `a` still refers to the option itself.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--config") {
            // The file was already read by the first pass; here its name is kept and its argument
            // skipped. A --config at the very end of the line, which the first pass passes over,
            // gets its error here.
            if (!value(o.config)) return false;
        } else if (a == "-h" || a == "--host") {
            if (!value(o.broker.host)) return false;
            o.broker.hosts.clear();  // this one broker, not the file's list
        } else if (a == "--cafile") {
            if (!value(o.broker.ca_file)) return false;
            // Naming a CA is enough to turn TLS on, whatever the settings file says.
            o.broker.tls = true;
        } else if (a == "--cert") {
            if (!value(o.broker.cert_file)) return false;
        } else if (a == "--key") {
            if (!value(o.broker.key_file)) return false;
        } else if (a == "-p" || a == "--port") {
            if (!value(v)) return false;
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            // Refuses trailing text ("1883x") through `*end`. An empty value parses as 0 and a
            // number too large for long as its limit, so the range check catches both.
            if (*end || p < 1 || p > 65535) {
                error = "the port must be 1 to 65535, not '" + v + "'";
                return false;
            }
            o.broker.port = static_cast<int>(p);
        } else if (a == "-u" || a == "--username") {
            if (!value(o.broker.username)) return false;
        } else if (a == "-P" || a == "--password-file") {
            if (!value(v) || !read_password_file(v, o.broker.password, error)) return false;
        } else if (a == "--trace") {
            if (!value(v)) return false;
            o.traces.push_back(v);
        } else if (a == "--listen") {
            if (!value(o.listen)) return false;
        } else if (a == "--token-file") {
            if (!value(o.token_file)) return false;
        } else if (a == "--within") {
            if (!value(v)) return false;
            o.within_s = std::strtod(v.c_str(), nullptr);
        } else if (a == "--count") {
            if (!value(v)) return false;
            o.count = std::strtol(v.c_str(), nullptr, 10);
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--yes" || a == "-y") {
            o.yes = true;
        } else if (a == "--help") {
            o.help = true;
        } else if (a == "--version") {
            o.version = true;
        } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]))) {
            // A dash followed by a digit ("-5") and a lone "-" do not come here; they are kept as
            // words, for the command to judge.
            error = "unknown option " + a;
            return false;
        } else {
            o.words.push_back(a);
        }
    }
    // Checked after the loop because the settings may depend on one another and the flags come in
    // any order. An empty text means they are good.
    error = check_broker_settings(o.broker);
    return error.empty();
}

}  // namespace ctl
